/*
 * Writes flash regions through the flasher stub as zlib-compressed blocks and verifies each one.
 * Before sending anything, WriteFlash checks every region against the 32-bit address space and any
 * recorded flash size. It then hands each region to writeSegment and ends compressed mode once.
 * writeSegment compresses a region and learns how much uncompressed data each 16384-byte
 * compressed block covers. It sends the blocks with retries, then compares the chip's MD5 of the
 * written range with a local one.
 */
#include <zlib.h>

#include "esp/digest.h"
#include "esp/loader.h"
#include "esp/opcodes.h"
#include "util/format.h"

namespace esp {

using std::chrono::seconds;

namespace {
constexpr size_t kBlock = 16384;
constexpr int64_t kAddressSpace = int64_t{1} << 32;
}  // namespace

util::Result<Bytes> compressRegion(std::span<const unsigned char> data) {
  // compressBound gives room for the worst case, and the buffer is then cut to the length actually
  // produced.
  uLongf len = compressBound(data.size());
  Bytes out(len);
  int rc = compress2(out.data(), &len, data.data(), data.size(), 9);
  if (rc != Z_OK) return util::Fail(util::Errorf("compress: zlib error {}", rc));
  out.resize(len);
  return out;
}

// Inflates the stream, and for each block of b compressed bytes records the uncompressed total
// produced once input has moved past that block's end; 40000 compressed bytes with b of 16384 give
// three entries.
util::Result<std::vector<int64_t>> uncompressedPerBlock(std::span<const unsigned char> c, size_t b) {
  const size_t n = (c.size() + b - 1) / b;
  std::vector<int64_t> ends(n, 0);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return util::Fail(util::Errorf("zlib: cannot start the decompressor"));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = const_cast<unsigned char*>(c.data());
  z.avail_in = static_cast<uInt>(c.size());
  unsigned char out[4096];
  int64_t produced = 0;
  size_t i = 0;
  for (;;) {
    z.next_out = out;
    z.avail_out = sizeof out;
    int rc = inflate(&z, Z_NO_FLUSH);
    produced += static_cast<int64_t>(sizeof out - z.avail_out);
    // zlib hands back unused look-ahead when it stops, so total_in is the input actually used.
    size_t pos = z.total_in;
    while (i < n && pos > (i + 1) * b) ends[i++] = produced;
    if (rc == Z_STREAM_END) {
      // Blocks not yet passed when the stream ends take the final total, and the last block is
      // always among them.
      for (; i < n; i++) ends[i] = produced;
      return ends;
    }
    // With no input left, a stall means the stream was cut short.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return util::Fail(util::Errorf("zlib: unexpected end of stream"));
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return util::Fail(util::Errorf("zlib: {}", z.msg ? z.msg : "invalid stream"));
    }
  }
}

util::Status Loader::WriteFlash(const std::vector<Segment>& segments, Progress progress) {
  if (!stub_) return util::Fail(util::Errorf("writing flash needs the flasher stub"));
  int64_t total = 0;
  for (const Segment& s : segments) {
    const auto size = static_cast<int64_t>(s.Data.size());
    total += size;
    // Offsets and sizes go out as 32-bit words: a region beyond that range would be written
    // (and verified) at a wrapped address, even when no flash size is recorded.
    if (s.Offset < 0 || s.Offset >= kAddressSpace || size > kAddressSpace - s.Offset) {
      return util::Fail(util::Errorf("data at {:#x} lies outside the 32-bit flash address range", s.Offset));
    }
    if (flashSize_ > 0 && s.Offset + size > flashSize_) {
      return util::Fail(util::Errorf("data at 0x{:x} does not fit in the {} flash", s.Offset, SizeName(flashSize_)));
    }
  }
  int64_t written = 0;
  for (const Segment& s : segments) {
    // Progress counts uncompressed bytes across all regions, so a second region's blocks report on
    // top of the first region's full size.
    TRY(writeSegment(s.Offset, s.Data, [&](int64_t done) {
      if (progress) progress(written + done, total);
    }));
    written += static_cast<int64_t>(s.Data.size());
  }
  TRY(check("leave compressed flash mode", op::FlashDeflEnd, le({1}), 0, 0, seconds(3)));
  return {};
}

util::Status Loader::writeSegment(int64_t offset, std::span<const unsigned char> data,
                                  const std::function<void(int64_t)>& blockDone) {
  Bytes comp = TRY(compressRegion(data));
  auto ends = TRY(uncompressedPerBlock(comp, kBlock));
  const uint32_t blocks = static_cast<uint32_t>((comp.size() + kBlock - 1) / kBlock);
  const auto o = static_cast<uint32_t>(offset);
  logf("Writing {} bytes at 0x{:08x} ({} compressed)", data.size(), o, comp.size());
  TRY(check("enter compressed flash mode", op::FlashDeflBegin, le({static_cast<uint32_t>(data.size()), blocks, kBlock, o, 0}), 0, 0,
            seconds(3)));
  Bytes req;
  req.reserve(16 + kBlock);
  for (uint32_t k = 0; k < blocks; k++) {
    size_t from = k * kBlock;
    size_t to = std::min(comp.size(), from + kBlock);
    std::span<const unsigned char> block(comp.data() + from, to - from);
    req = le({static_cast<uint32_t>(block.size()), k, 0, 0});
    req.insert(req.end(), block.begin(), block.end());
    // The block's time-out scales with the uncompressed bytes it covers plus 4096, at 40 seconds
    // per MB, and then goes through clampTimeout.
    int64_t covered = ends[k] - (k > 0 ? ends[k - 1] : 0);
    auto timeout = clampTimeout(timeoutPerMB(seconds(40), covered + 4096));
    const std::string what = fmt::format("write compressed block {}", k);
    // Each block gets up to three attempts, and the third failure ends the segment with that
    // error.
    for (int attempt = 1;; attempt++) {
      auto r = check(what, op::FlashDeflData, req, checksum(block), 0, timeout);
      if (r) break;
      if (attempt == 3) return util::Fail(std::move(r).error());
      logf("Retrying block {}: {}", k, r.error());
    }
    // blockDone gets the segment's uncompressed running total, not the compressed count.
    if (blockDone) blockDone(ends[k]);
  }
  auto expected = md5(data);
  // Verification reads back the chip's MD5 of exactly the uncompressed length at the same 32-bit
  // offset and compares it as hex text.
  std::string got = TRY(FlashMD5(o, static_cast<uint32_t>(data.size())));
  if (got != util::Hex(expected)) {
    return util::Fail(util::Errorf("verify at 0x{:x} failed: flash MD5 {}, expected {}", offset, got, util::Hex(expected)));
  }
  logf("Hash of data at 0x{:08x} verified", o);
  return {};
}

}  // namespace esp
