/*
 * Serves bootloader requests that arrive as SLIP frames, in the ROM or stub reply form chosen by
 * the config. Run takes the next frame, or one that readFlash left in pending_, and hands it to
 * dispatch. dispatch reads the header, fetches this command's fault plan into plan_ and routes by
 * opcode to a handler, which answers through reply or fail. RAM download state fills image_ until
 * ramEnd sets startStub_, which ends Run. Compressed writes keep their progress in the Deflate
 * object between blocks and program flash in whole words, with any partial word carried to the
 * next block.
 */
#include "sim/server.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace sim {

namespace {

// Request opcodes, read from the second frame byte. dispatch serves the first group in both forms,
// RAM download and security info only in ROM form, and read flash only in stub form.
constexpr uint8_t kRamBegin = 0x05, kRamEnd = 0x06, kRamData = 0x07, kSync = 0x08, kWriteReg = 0x09,
                  kReadReg = 0x0A, kSpiParams = 0x0B, kSpiAttach = 0x0D, kChangeBaud = 0x0F, kDeflBegin = 0x10,
                  kDeflData = 0x11, kDeflEnd = 0x12, kMd5 = 0x13, kSecurityInfo = 0x14, kReadFlash = 0xD2;

// The ROM's answer to a command it does not know: failure, "invalid message".
constexpr unsigned char kInvalidMessage = 0x05;
// Opcode field of that answer. It is not the request's opcode, which is how a host tells "not
// supported" apart from a command that failed.
constexpr uint8_t kUnsupportedReplyOp = 0x00;

// Returned by emit when the inflated output would pass the size given at begin. deflData reports
// it as Err::TooMuch and any other emit failure as Err::Flash.
constexpr util::Sentinel ErrTooMuch{"more data than the region's size"};

// Reads the i-th little-endian 32-bit word, so i counts words, not bytes: word(d, 1) reads bytes
// 4..7. The caller must make sure d holds at least 4*i+4 bytes.
uint32_t word(std::span<const unsigned char> d, size_t i) {
  size_t o = i * 4;
  return uint32_t{d[o]} | uint32_t{d[o + 1]} << 8 | uint32_t{d[o + 2]} << 16 | uint32_t{d[o + 3]} << 24;
}

// Appends v low byte first: 0x11223344 appends 44 33 22 11.
void putWord(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// XOR of every byte, seeded with 0xEF, so an empty block gives 0xEF. The result never exceeds
// 0xFF, so a header checksum word with any upper bit set never matches.
uint32_t blockChecksum(std::span<const unsigned char> d) {
  uint32_t c = 0xEF;
  for (unsigned char b : d) c ^= b;
  return c;
}

// Owns one OpenSSL MD5 context and frees it on destruction. It is not copyable, so the context is
// freed exactly once. Final is meant to be called once per object, because the context is not
// re-initialised afterwards.
struct Md5 {
  Md5() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(std::span<const unsigned char> d) { EVP_DigestUpdate(ctx, d.data(), d.size()); }
  std::array<unsigned char, 16> Final() {
    std::array<unsigned char, 16> out{};
    // Receives the digest length, which is 16 for MD5; the fixed array already has that size.
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    return out;
  }
  EVP_MD_CTX* ctx;
};

}  // namespace

// One compressed write region in progress.
struct CommandServer::Deflate {
  // inflateInit needs zalloc, zfree and opaque zeroed so that zlib uses its own allocator. The
  // stream lives as long as the server, and Restart only resets it.
  Deflate() {
    std::memset(&zs, 0, sizeof zs);
    inflateInit(&zs);
  }
  ~Deflate() { inflateEnd(&zs); }
  Deflate(const Deflate&) = delete;
  Deflate& operator=(const Deflate&) = delete;
  // inflateReset keeps zlib's allocated state but discards any half-read stream from an earlier
  // region. erasedEnd starts at the region's offset, so emit erases the first sector before its
  // first write.
  void Restart(uint32_t off, uint32_t sz, uint32_t nblocks, bool corruptIt) {
    inflateReset(&zs);
    offset = off;
    size = sz;
    blocks = nblocks;
    written = 0;
    erasedEnd = off;
    nextSeq = 0;
    carryLen = 0;
    ended = false;
    active = true;
    corrupt = corruptIt;
  }

  z_stream zs;
  // Inflate output buffer; each inflate call produces at most this many bytes before emit writes
  // them out.
  std::array<unsigned char, 16384> out{};
  // True from a valid begin until deflEnd, a refused begin or an inflate or write error. deflData
  // answers NotInMode while it is false.
  bool active = false;
  // Set at Z_STREAM_END; later blocks are acknowledged without being inflated.
  bool ended = false;
  // Taken from the fault injector at begin, and cleared by finishRegion after one use.
  bool corrupt = false;
  // written counts bytes programmed from offset, not counting carry. erasedEnd is the first
  // address not yet erased. nextSeq is the block sequence expected next.
  uint32_t offset = 0, size = 0, blocks = 0, written = 0, erasedEnd = 0, nextSeq = 0;
  // Inflated bytes that do not yet fill a 4-byte word; carryLen stays in 0..3 between calls.
  std::array<unsigned char, 4> carry{};
  size_t carryLen = 0;
};

CommandServer::CommandServer(ChipIO& io, ServerConfig cfg)
    : io_(io), cfg_(cfg), reader_(io), writer_(io), defl_(std::make_unique<Deflate>()) {
  packet_.reserve(256);
}

CommandServer::~CommandServer() = default;

// ROM form uses a smaller set of codes in which BadArg, NotInMode and TooMuch share 0x06; the stub
// form gives each error its own code. 0xFF is reached only for a value outside the enum.
unsigned char CommandServer::code(Err e) const {
  if (rom()) {
    switch (e) {
      case Err::BadLen: return 0x05;
      case Err::BadChecksum: return 0x07;
      case Err::BadArg:
      case Err::NotInMode:
      case Err::TooMuch: return 0x06;
      case Err::Inflate: return 0x0B;
      case Err::Flash: return 0x08;
    }
  }
  switch (e) {
    case Err::BadLen: return 0xC1;
    case Err::BadChecksum: return 0xC2;
    case Err::BadArg: return 0xC4;
    case Err::NotInMode: return 0xC7;
    case Err::Inflate: return 0xC8;
    case Err::TooMuch: return 0xCA;
    case Err::Flash: return 0xC5;
  }
  return 0xFF;
}

// Sleeps in slices of at most 10 ms and returns as soon as a reset is pending, so a long delay
// holds off a reset by at most about one slice.
void CommandServer::sleepFor(Clock::duration d) {
  auto until = Clock::now() + d;
  while (!io_.ResetPending()) {
    auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(10)));
  }
}

CommandServer::End CommandServer::Run() {
  for (;;) {
    if (pending_.empty()) {
      // A one-hour deadline works as an endless wait. A timeout (false) just loops again, while a
      // read error such as a reset ends serving.
      auto got = reader_.Next(frame_, Clock::now() + std::chrono::hours(1));
      if (!got) return End::Reset;
      if (!*got) continue;
    } else {
      // A frame that readFlash took while waiting for an acknowledgement is served before any new
      // read; the swap keeps both buffers' capacity.
      frame_.swap(pending_);
      pending_.clear();
    }
    // Only a failed reply, such as a write error or a reset, ends the loop. A request answered
    // with an error status still counts as served.
    if (auto st = dispatch(frame_); !st) return End::Reset;
    // Set by ramEnd, and checked only after its reply has gone.
    if (startStub_) return End::StartStub;
  }
}

// Packet layout: 0x01, opcode, a 16-bit little-endian length of data plus status bytes, the 32-bit
// value, the data, then status and code, with two extra zero bytes in ROM form. An empty reply is
// 12 bytes in ROM form (length 4) and 10 bytes in stub form (length 2).
util::Status CommandServer::reply(uint8_t op, uint32_t value, std::span<const unsigned char> data,
                                  unsigned char status, unsigned char code) {
  // A dropped reply reports success, so the calling handler carries on as if it had been sent.
  if (plan_.drop) return {};
  if (plan_.delay > Clock::duration::zero()) {
    sleepFor(plan_.delay);
    // The delay is cleared after its first use, so the eight ROM sync replies wait only before the
    // first one.
    plan_.delay = {};
    if (io_.ResetPending()) return util::Fail(ErrChipReset);
  }
  size_t statusLen = rom() ? 4 : 2;
  packet_.clear();
  packet_.push_back(0x01);
  packet_.push_back(op);
  // The replies built here carry at most 36 bytes (32 hex digits plus 4 status bytes), so 16 bits
  // is enough.
  uint16_t len = static_cast<uint16_t>(data.size() + statusLen);
  packet_.push_back(static_cast<unsigned char>(len));
  packet_.push_back(static_cast<unsigned char>(len >> 8));
  putWord(packet_, value);
  packet_.insert(packet_.end(), data.begin(), data.end());
  packet_.push_back(status);
  packet_.push_back(code);
  if (rom()) {
    packet_.push_back(0);
    packet_.push_back(0);
  }
  return writer_.Send(packet_);
}

util::Status CommandServer::unsupported() { return reply(kUnsupportedReplyOp, 0, {}, 1, kInvalidMessage); }

util::Status CommandServer::dispatch(const Bytes& frame) {
  // The code reads byte 0 (direction), byte 1 (opcode) and bytes 4..7 (checksum); the data starts
  // at byte 8. Short frames and frames not marked as requests get no answer at all.
  if (frame.size() < 8 || frame[0] != 0x00) return {};  // not a request
  uint8_t op = frame[1];
  uint32_t checksum = word(frame, 1);
  std::span<const unsigned char> data(frame.data() + 8, frame.size() - 8);
  // The plan is fetched for every request before routing, so drop, delay and unsupported faults
  // can hit any opcode. It then stays in plan_ for every reply this command sends.
  plan_ = io_.Faults().OnCommand(op);
  if (plan_.unsupported) return unsupported();

  switch (op) {
    case kSync: return sync(op, data);
    case kReadReg:
      if (data.size() < 4) return fail(op, Err::BadLen);
      return reply(op, io_.ReadReg(word(data, 0)), {});
    case kWriteReg: return writeReg(op, data);
    case kSpiParams:
      if (data.size() != 24) return fail(op, Err::BadLen);
      return reply(op, 0, {});
    case kSpiAttach:
      // The SPI attach body is 8 bytes in ROM form and 4 in stub form.
      if (data.size() != (rom() ? 8u : 4u)) return fail(op, Err::BadLen);
      return reply(op, 0, {});
    case kChangeBaud: return changeBaud(op, data);
    case kDeflBegin: return deflBegin(op, data);
    case kDeflData: return deflData(op, checksum, data);
    case kDeflEnd: return deflEnd(op, data);
    case kMd5: return md5(op, data);
    default: break;
  }
  // Opcodes not served in both forms are tried against the form's own set; anything left, such as
  // a RAM opcode sent to the stub, gets the unsupported reply.
  if (rom()) {
    switch (op) {
      case kRamBegin: return ramBegin(op, data);
      case kRamData: return ramData(op, checksum, data);
      case kRamEnd: return ramEnd(op, data);
      case kSecurityInfo: return securityInfo(op);
      default: break;
    }
  } else if (op == kReadFlash) {
    return readFlash(op, data);
  }
  return unsupported();
}

// Accepts only the 36-byte pattern: four fixed bytes, then 32 bytes of 0x55. The stub answers once
// with value 0; the ROM answers eight times with romSyncValue.
util::Status CommandServer::sync(uint8_t op, std::span<const unsigned char> data) {
  static constexpr unsigned char kHead[4] = {0x07, 0x07, 0x12, 0x20};
  if (data.size() != 36 || !std::equal(kHead, kHead + 4, data.begin()) ||
      !std::all_of(data.begin() + 4, data.end(), [](unsigned char b) { return b == 0x55; })) {
    return {};  // not a sync pattern: ignored, as the ROM does with noise
  }
  if (!rom()) return reply(op, 0, {});
  // TRY stops the burst at the first reply that fails.
  for (int i = 0; i < 8; i++) TRY(reply(op, cfg_.romSyncValue, {}));
  return {};
}

// Each 16-byte entry holds address, value, mask and a delay in microseconds; the stub takes
// several entries per request, the ROM exactly one. Any mask other than all ones does a
// read-modify-write: register 0xF0, value 0x0F and mask 0x0C give (0xF0 & ~0x0C) | (0x0F & 0x0C) =
// 0xFC.
util::Status CommandServer::writeReg(uint8_t op, std::span<const unsigned char> data) {
  if (data.size() < 16 || data.size() % 16 != 0 || (rom() && data.size() != 16)) return fail(op, Err::BadLen);
  for (size_t i = 0; i < data.size() / 16; i++) {
    uint32_t addr = word(data, 4 * i), value = word(data, 4 * i + 1), mask = word(data, 4 * i + 2),
             delayUs = word(data, 4 * i + 3);
    if (mask != 0xFFFFFFFF) value = (io_.ReadReg(addr) & ~mask) | (value & mask);
    io_.WriteReg(addr, value);
    if (delayUs) sleepFor(std::chrono::microseconds(delayUs));
  }
  return reply(op, 0, {});
}

// The words are size, one word not read here, block size and load address. Each begin opens a new
// segment in image_, even if no data follows. The size only reserves capacity and bounds ramData.
util::Status CommandServer::ramBegin(uint8_t op, std::span<const unsigned char> data) {
  if (data.size() != 16) return fail(op, Err::BadLen);
  uint32_t size = word(data, 0), blockSize = word(data, 2), addr = word(data, 3);
  if (blockSize == 0) return fail(op, Err::BadArg);
  image_.Segments.push_back(RamSegment{addr, {}});
  image_.Segments.back().Data.reserve(size);
  ramActive_ = true;
  ramSize_ = size;
  ramBlockSize_ = blockSize;
  ramNextSeq_ = 0;
  ramLoaded_ = 0;
  return reply(op, 0, {});
}

// The body starts with a 16-byte block header holding length and sequence in its first two words.
// Checks run in this order: length, checksum, then sequence and room left. Blocks must come as 0,
// 1, 2 and so on; unlike deflData, a repeated block is refused.
util::Status CommandServer::ramData(uint8_t op, uint32_t checksum, std::span<const unsigned char> data) {
  if (!ramActive_) return fail(op, Err::NotInMode);
  if (data.size() < 16) return fail(op, Err::BadLen);
  uint32_t len = word(data, 0), seq = word(data, 1);
  auto block = data.subspan(16);
  if (len != block.size() || len > ramBlockSize_) return fail(op, Err::BadLen);
  if (blockChecksum(block) != checksum) return fail(op, Err::BadChecksum);
  // With size 1000 and 600 bytes loaded, a 512-byte block is refused, because 600 + 512 > 1000,
  // while a 400-byte block is accepted.
  if (seq != ramNextSeq_ || ramLoaded_ + len > ramSize_) return fail(op, Err::BadArg);
  // ramActive_ is set only after ramBegin pushes a segment, so back() always exists here.
  Bytes& seg = image_.Segments.back().Data;
  seg.insert(seg.end(), block.begin(), block.end());
  ramLoaded_ += len;
  ramNextSeq_++;
  return reply(op, 0, {});
}

util::Status CommandServer::ramEnd(uint8_t op, std::span<const unsigned char> data) {
  if (data.size() != 8) return fail(op, Err::BadLen);
  ramActive_ = false;
  // A first word of zero means jump to the entry in the second word. Any other value only leaves
  // RAM mode.
  bool run = word(data, 0) == 0;
  TRY(reply(op, 0, {}));
  if (run) {
    // The reply leaves the UART before the jump, like the ROM's.
    TRY(io_.WaitTxIdle());
    image_.Entry = word(data, 1);
    // Makes Run return once this dispatch is done.
    startStub_ = true;
  }
  return {};
}

util::Status CommandServer::changeBaud(uint8_t op, std::span<const unsigned char> data) {
  if (data.size() != 8) return fail(op, Err::BadLen);
  uint32_t rate = word(data, 0);
  // Only the first word is used; the rate must lie in 300..5,000,000.
  if (rate < 300 || rate > 5'000'000) return fail(op, Err::BadArg);
  // Answer at the old rate, then switch once the answer has left.
  TRY(reply(op, 0, {}));
  // Waiting here keeps the tail of the reply from going out at the new rate.
  TRY(io_.WaitTxIdle());
  io_.SetBaudRate(static_cast<int>(rate));
  return {};
}

util::Status CommandServer::deflBegin(uint8_t op, std::span<const unsigned char> data) {
  // The words are uncompressed size, block count, block size and flash offset; a 20-byte body is
  // also accepted and its fifth word is ignored. The fault injector is asked even for a begin that
  // is then refused.
  if (data.size() != 16 && data.size() != 20) return fail(op, Err::BadLen);
  uint32_t size = word(data, 0), blocks = word(data, 1), blockSize = word(data, 2), offset = word(data, 3);
  bool corrupt = io_.Faults().OnWriteRegion();
  // The offset must be sector-aligned, and the sum is taken in 64 bits so that offset plus size
  // cannot wrap past the flash-size check.
  if (blockSize == 0 || offset % kSectorSize != 0 || uint64_t{offset} + size > io_.FlashSize()) {
    // A refused begin also ends any region in progress, so the blocks that follow get NotInMode.
    defl_->active = false;
    return fail(op, Err::BadArg);
  }
  defl_->Restart(offset, size, blocks, corrupt);
  return reply(op, 0, {});
}

util::Status CommandServer::emit(std::span<const unsigned char> data) {
  Deflate& d = *defl_;
  // Carried bytes count toward the limit, and the check comes before any erase or write, so an
  // overflowing chunk changes nothing.
  if (uint64_t{d.written} + d.carryLen + data.size() > d.size) return util::Fail(ErrTooMuch);
  uint32_t end = d.offset + d.written + static_cast<uint32_t>(d.carryLen + data.size());
  // Erases whole sectors from erasedEnd until it reaches the end of the data, carried bytes
  // included. Each sector of the region is thus erased once, before the first write into it.
  while (d.erasedEnd < end) {
    TRY(io_.FlashEraseSector(d.erasedEnd));
    d.erasedEnd += kSectorSize;
  }
  // Program whole words; keep a partial word for the next call.
  size_t i = 0;
  // Tops up the carry first. With 2 bytes carried and 7 new ones, 2 fill the carry and are written
  // as one word, 4 more go out as a whole word, and the last byte is carried.
  if (d.carryLen > 0) {
    while (d.carryLen < 4 && i < data.size()) d.carry[d.carryLen++] = data[i++];
    // The carry is still short, so every new byte went into it.
    if (d.carryLen < 4) return {};
    TRY(io_.FlashWrite(d.offset + d.written, d.carry));
    d.written += 4;
    d.carryLen = 0;
  }
  size_t whole = (data.size() - i) / 4 * 4;
  if (whole > 0) {
    TRY(io_.FlashWrite(d.offset + d.written, data.subspan(i, whole)));
    d.written += static_cast<uint32_t>(whole);
    i += whole;
  }
  while (i < data.size()) d.carry[d.carryLen++] = data[i++];
  return {};
}

// Runs when the stream ends. A trailing partial word is written padded with 0xFF, but written
// grows only by the real count: with 3 bytes carried, 4 are programmed and written rises by 3.
util::Status CommandServer::finishRegion() {
  Deflate& d = *defl_;
  if (d.carryLen > 0) {
    std::array<unsigned char, 4> last{0xFF, 0xFF, 0xFF, 0xFF};
    std::copy_n(d.carry.begin(), d.carryLen, last.begin());
    TRY(io_.FlashWrite(d.offset + d.written, last));
    d.written += static_cast<uint32_t>(d.carryLen);
    d.carryLen = 0;
  }
  // Scans the region word by word for its first non-zero byte. b & (b - 1) clears that byte's
  // lowest set bit (0x6C gives 0x68), and every other mask byte is 0xFF. A region of all zeros is
  // left as it is, and the fault is dropped.
  if (d.corrupt && d.size > 0) {
    // Clear one set bit in the first byte of the region that has one, so the digest changes.
    std::array<unsigned char, 4> buf{};
    for (uint32_t a = d.offset; a < d.offset + d.size; a += 4) {
      TRY(io_.FlashRead(a, buf));
      for (size_t k = 0; k < 4; k++) {
        // The bound keeps bytes of a final partial word that lie past the region from being
        // chosen.
        if (buf[k] != 0 && a + k < d.offset + d.size) {
          std::array<unsigned char, 4> mask{0xFF, 0xFF, 0xFF, 0xFF};
          mask[k] = static_cast<unsigned char>(buf[k] & (buf[k] - 1));
          d.corrupt = false;
          return io_.FlashWrite(a, mask);
        }
      }
    }
    d.corrupt = false;
  }
  return {};
}

util::Status CommandServer::deflData(uint8_t op, uint32_t checksum, std::span<const unsigned char> data) {
  Deflate& d = *defl_;
  if (!d.active) return fail(op, Err::NotInMode);
  if (data.size() < 16) return fail(op, Err::BadLen);
  uint32_t len = word(data, 0), seq = word(data, 1);
  auto block = data.subspan(16);
  if (len != block.size()) return fail(op, Err::BadLen);
  if (blockChecksum(block) != checksum) return fail(op, Err::BadChecksum);
  // The injected status is answered before the sequence is checked or advanced, so the block is
  // not consumed and the host's retry goes through the normal checks.
  if (auto st = io_.Faults().OnBlock(seq)) return reply(op, 0, {}, (*st)[0], (*st)[1]);
  // The host re-sends a block whose reply it lost: it was written already, so say so again.
  if (d.nextSeq > 0 && seq == d.nextSeq - 1) return reply(op, 0, {});
  // With blocks set to 3, sequences 0, 1 and 2 are accepted and 3 is refused; any gap is refused
  // too.
  if (seq != d.nextSeq || seq >= d.blocks) return fail(op, Err::BadArg);
  d.nextSeq++;
  // After the stream has ended, further blocks are acknowledged and counted, but their bytes are
  // ignored.
  if (!d.ended) {
    // zlib's next_in is not const, but inflate only reads through it.
    d.zs.next_in = const_cast<unsigned char*>(block.data());
    d.zs.avail_in = static_cast<uInt>(block.size());
    // Keeps calling inflate until all input is used and the last call left room in the output. A
    // full output buffer means more output may be waiting even when no input is left.
    for (;;) {
      d.zs.next_out = d.out.data();
      d.zs.avail_out = static_cast<uInt>(d.out.size());
      int rc = inflate(&d.zs, Z_NO_FLUSH);
      size_t produced = d.out.size() - d.zs.avail_out;
      if (produced > 0) {
        if (auto st = emit(std::span(d.out.data(), produced)); !st) {
          d.active = false;
          return fail(op, st.error().Is(ErrTooMuch) ? Err::TooMuch : Err::Flash);
        }
      }
      if (rc == Z_STREAM_END) {
        d.ended = true;
        if (auto st = finishRegion(); !st) return fail(op, Err::Flash);
        break;
      }
      // Z_BUF_ERROR only means no progress was possible this call; any other code ends the region
      // with an Inflate error.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        d.active = false;
        return fail(op, Err::Inflate);
      }
      if (d.zs.avail_in == 0 && d.zs.avail_out != 0) break;
    }
  }
  return reply(op, 0, {});
}

util::Status CommandServer::deflEnd(uint8_t op, std::span<const unsigned char> data) {
  // A zero word restarts into firmware after the reply has left the UART; any other value only
  // ends the region, whether or not the stream was complete.
  if (data.size() != 4) return fail(op, Err::BadLen);
  defl_->active = false;
  bool reboot = word(data, 0) == 0;
  TRY(reply(op, 0, {}));
  if (reboot) {
    TRY(io_.WaitTxIdle());
    io_.Restart(Mode::Firmware);
  }
  return {};
}

util::Result<std::array<unsigned char, 16>> CommandServer::digest(uint32_t addr, uint32_t size) {
  Md5 md;
  // Reads in 64 KiB chunks to bound memory; a size of 0 gives the MD5 of empty input.
  scratch_.resize(64 * 1024);
  for (uint32_t done = 0; done < size;) {
    uint32_t n = std::min<uint32_t>(size - done, static_cast<uint32_t>(scratch_.size()));
    TRY(io_.FlashRead(addr + done, std::span(scratch_.data(), n)));
    md.Update(std::span(scratch_.data(), n));
    done += n;
  }
  return md.Final();
}

util::Status CommandServer::md5(uint8_t op, std::span<const unsigned char> data) {
  if (data.size() != 16) return fail(op, Err::BadLen);
  // Only address and size are read; the 64-bit sum stops addr + size from wrapping past the
  // flash-size check.
  uint32_t addr = word(data, 0), size = word(data, 1);
  if (uint64_t{addr} + size > io_.FlashSize()) return fail(op, Err::BadArg);
  auto sum = digest(addr, size);
  if (!sum) return fail(op, Err::Flash);
  // The stub sends the 16 raw digest bytes. The ROM sends 32 lowercase hex characters, high nibble
  // first, so byte 0xA5 becomes 'a' then '5'.
  if (!rom()) return reply(op, 0, *sum);
  std::array<unsigned char, 32> hex{};
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; i++) {
    hex[2 * i] = static_cast<unsigned char>(kDigits[(*sum)[i] >> 4]);
    hex[2 * i + 1] = static_cast<unsigned char>(kDigits[(*sum)[i] & 15]);
  }
  return reply(op, 0, hex);
}

util::Status CommandServer::securityInfo(uint8_t op) {
  // Layout: a 4-byte flags word, one count byte, seven zero bytes, the chip id in bytes 12..15,
  // then a 4-byte version, 20 bytes in all.
  Bytes info;
  info.reserve(20);
  uint32_t flags = (io_.ReadReg(0x60008838) >> 20) & 1;  // secure boot enabled
  putWord(info, flags);
  info.push_back(static_cast<unsigned char>((io_.ReadReg(0x60008834) >> 18) & 7));  // flash crypt count
  for (int i = 0; i < 7; i++) info.push_back(0);  // key purposes
  putWord(info, cfg_.chipId);
  putWord(info, 0);  // API version
  return reply(op, 0, info);
}

util::Status CommandServer::readFlash(uint8_t op, std::span<const unsigned char> data) {
  if (data.size() != 16) return fail(op, Err::BadLen);
  // The words are address, size, packet length and the number of packets allowed in flight. After
  // an empty reply, data goes out as bare frames and each is answered with a 4-byte count. The MD5
  // of everything sent follows as the last frame.
  uint32_t addr = word(data, 0), size = word(data, 1), packet = word(data, 2), inFlight = word(data, 3);
  if (packet == 0 || packet > 64 * 1024 || inFlight == 0 || uint64_t{addr} + size > io_.FlashSize()) {
    return fail(op, Err::BadArg);
  }
  TRY(reply(op, 0, {}));
  Md5 md;
  scratch_.resize(packet);
  uint32_t sent = 0, acked = 0;
  while (acked < size) {
    // Never more than `inFlight` packets beyond the last acknowledged count.
    while (sent < size && sent - acked < uint64_t{inFlight} * packet) {
      uint32_t n = std::min(packet, size - sent);
      std::span chunk(scratch_.data(), n);
      // A flash read failure ends the transfer quietly and reports success, so serving goes on.
      if (!io_.FlashRead(addr + sent, chunk)) return {};
      md.Update(chunk);
      TRY(writer_.Send(chunk));
      sent += n;
    }
    // The ack is read into pending_, so that a frame which turns out not to be an ack is still
    // there for Run to serve next.
    Bytes& ack = pending_;
    bool got = TRY(reader_.Next(ack, Clock::now() + std::chrono::hours(1)));
    if (!got) continue;
    // A frame that is not a 4-byte count, or that claims more than was sent, ends the transfer and
    // stays in pending_.
    if (ack.size() != 4 || word(ack, 0) > sent) return {};  // the host gave up: serve what it sent
    acked = word(ack, 0);
    // Clearing pending_ keeps Run from treating a real ack as a request.
    ack.clear();
  }
  // The digest covers the bytes as they were sent, hashed while streaming, with no second read of
  // flash.
  auto sum = md.Final();
  return writer_.Send(sum);
}

}  // namespace sim
