/*
 * Stands in for the ROM's tinfl_decompress by keeping one zlib inflate stream per state address.
 * Call reads the in/out sizes from SRAM and checks the buffers. It then finds or starts the stream
 * through stream() and checks the caller's window with windowIntact. After running inflate, it
 * writes back the bytes used and made, and maps zlib's result onto a tinfl status. Contract
 * breaches go to the `violation` callback. Only a pointer outside SRAM or an unexpected zlib code
 * becomes an error.
 */
#include "sim/emu/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim::emu {

// One zlib stream per ROM state. `open` lets the destructor call inflateEnd only after
// inflateInit2 succeeded. `produced` counts output so far, so the window check is skipped until
// there is output to compare.
struct RomInflater::Stream {
  z_stream z{};
  bool open = false;
  bool zlibHeader = false;
  uint64_t produced = 0;
  ~Stream() {
    if (open) inflateEnd(&z);
  }
};

namespace {

// The ROM's private part of the state, as we leave it between calls.
unsigned char pattern(uint32_t i) { return static_cast<unsigned char>(i * 131 + 17); }
// Stored into m_state after every call, so the next call on the same state continues the stream
// instead of starting one.
constexpr uint32_t kRunning = 0x7F;  // any m_state but 0

}  // namespace

RomInflater::RomInflater(std::function<void(std::string)> violation) : violation_(std::move(violation)) {}
RomInflater::~RomInflater() = default;

// A zero m_state, or an address with no stream yet, starts a fresh stream. A nonzero m_state with
// no stream is reported but started anyway. Replacing the map entry destroys the old Stream, which
// ends its zlib state.
util::Result<RomInflater::Stream*> RomInflater::stream(Sram& ram, const TinflCall& c) {
  unsigned char* state = ram.Ptr(c.r, kTinflStateSize);
  if (!state) return util::Fail(util::Errorf("tinfl_decompress: state at 0x{:08x} is not in SRAM", c.r));
  auto& s = streams_[c.r];
  if (ram.Load32(c.r) == 0 || !s) {
    if (ram.Load32(c.r) != 0) violation_(fmt::format("tinfl_decompress: state at 0x{:08x} used without m_state = 0", c.r));
    s = std::make_unique<Stream>();
    s->zlibHeader = (c.flags & kTinflParseZlibHeader) != 0;
    // windowBits 15 expects a zlib header and Adler-32 trailer; -15 is raw deflate.
    if (inflateInit2(&s->z, s->zlibHeader ? 15 : -15) != Z_OK) return util::Fail(util::Errorf("zlib: inflateInit2 failed"));
    s->open = true;
    // Only the first word belongs to the caller. The rest is filled so that later calls can spot
    // writes to it.
    for (uint32_t i = 4; i < kTinflStateSize; i++) state[i] = pattern(i);
    return s.get();
  }
  // Only the first overwritten byte is reported.
  for (uint32_t i = 4; i < kTinflStateSize; i++) {
    if (state[i] != pattern(i)) {
      violation_(fmt::format("tinfl_decompress: byte {} of the ROM's state at 0x{:08x} was overwritten", i, c.r));
      break;
    }
  }
  if (s->zlibHeader != ((c.flags & kTinflParseZlibHeader) != 0))
    violation_("tinfl_decompress: the zlib-header flag changed within a stream");
  return s.get();
}

// The bytes the ROM would take back-references from (the `span` bytes before out_next, wrapping
// in the window unless the buffer is non-wrapping) must still be the last bytes it produced.
bool RomInflater::windowIntact(Sram& ram, Stream& s, const TinflCall& c, uint32_t span) {
  // inflateGetDictionary gives up to 32 KiB of zlib's window, ending with the last byte produced;
  // if it fails, the window counts as intact. In a wrapping buffer the compared bytes end just
  // before out_next and wrap around through the end. For example, with span 32768, pos 10 and n
  // 32768, i = 0 reads index (10 - 32768) & 32767 = 10.
  std::vector<unsigned char> dict(kTinflWindow);
  uInt have = 0;
  if (inflateGetDictionary(&s.z, dict.data(), &have) != Z_OK) return true;
  uint32_t pos = c.outNext - c.outStart;
  bool wrapping = (c.flags & kTinflNonWrapping) == 0;
  uint32_t n = std::min<uint32_t>(have, wrapping ? span : pos);
  const unsigned char* buf = ram.Ptr(c.outStart, span);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t at = wrapping ? (pos - n + i) & (span - 1) : pos - n + i;
    if (buf[at] != dict[have - n + i]) return false;
  }
  return true;
}

util::Result<int> RomInflater::Call(Sram& ram, const TinflCall& c) {
  uint32_t inSize = ram.Load32(c.inSizePtr), outSize = ram.Load32(c.outSizePtr);
  if (!ram.Ptr(c.inSizePtr, 4) || !ram.Ptr(c.outSizePtr, 4))
    return util::Fail(util::Errorf("tinfl_decompress: size pointers 0x{:08x} 0x{:08x} not in SRAM", c.inSizePtr, c.outSizePtr));
  // On a bad parameter, both sizes are set to 0, so the caller sees nothing consumed or produced.
  auto fail = [&](int status) {
    ram.Store32(c.inSizePtr, 0);
    ram.Store32(c.outSizePtr, 0);
    return status;
  };
  // The whole output buffer, from out_start to the end of the space after out_next. For example,
  // out_next 0x100 past out_start with out_size 0x7F00 gives 0x8000, a valid wrapping window.
  uint32_t span = c.outNext - c.outStart + outSize;
  if (c.outNext < c.outStart) return fail(kTinflBadParam);
  // A wrapping buffer must be a power of two, because windowIntact masks with span - 1.
  if (!(c.flags & kTinflNonWrapping) && (span == 0 || (span & (span - 1)) != 0)) return fail(kTinflBadParam);

  unsigned char* in = ram.Ptr(c.in, inSize);
  unsigned char* out = ram.Ptr(c.outStart, span);
  if (!in || !out)
    return util::Fail(util::Errorf("tinfl_decompress: buffers at 0x{:08x} (+{}) and 0x{:08x} (+{}) not in SRAM", c.in, inSize,
                                   c.outStart, span));
  Stream* s = TRY(stream(ram, c));
  // Only reported; the call still runs.
  if (!(c.flags & kTinflNonWrapping) && span < kTinflWindow)
    violation_(fmt::format("tinfl_decompress: a wrapping window of {} bytes, under 32 KiB", span));
  if (s->produced && !windowIntact(ram, *s, c, span))
    violation_("tinfl_decompress: the window no longer holds the bytes last produced");

  s->z.next_in = in;
  s->z.avail_in = inSize;
  // Output resumes at out_next. Back-references come from zlib's own window, so the ROM buffer is
  // only written here.
  s->z.next_out = out + (c.outNext - c.outStart);
  s->z.avail_out = outSize;
  int rc = inflate(&s->z, Z_SYNC_FLUSH);
  uint32_t used = inSize - s->z.avail_in, made = outSize - s->z.avail_out;
  s->produced += made;
  ram.Store32(c.inSizePtr, used);
  ram.Store32(c.outSizePtr, made);
  ram.Store32(c.r, kRunning);

  // Z_OK and Z_BUF_ERROR both mean inflate stopped. A full output gives HasMoreOutput. Otherwise
  // input ran out: the result is NeedsMoreInput if the caller flagged more input, or
  // CannotMakeProgress if not.
  switch (rc) {
    case Z_STREAM_END: return kTinflDone;
    case Z_OK:
    case Z_BUF_ERROR:
      if (s->z.avail_out == 0) return kTinflHasMoreOutput;
      return (c.flags & kTinflHasMoreInput) ? kTinflNeedsMoreInput : kTinflCannotMakeProgress;
    case Z_DATA_ERROR:
      // zlib's message for a bad trailer checksum separates the Adler mismatch from other corrupt
      // data.
      return s->z.msg && std::strcmp(s->z.msg, "incorrect data check") == 0 ? kTinflAdlerMismatch : kTinflFailed;
    case Z_NEED_DICT: return kTinflFailed;
    default: return util::Fail(util::Errorf("zlib: inflate returned {}", rc));
  }
}

}  // namespace sim::emu
