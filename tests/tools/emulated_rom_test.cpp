// The emulated ROM's MD5 and inflater keep the contracts the flasher stub relies on, so that a
// stub passing in emulation behaves the same against the chip's ROM.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/firmware_like.h"
#include "frame_client.h"
#include "sim/emu/inflate.h"
#include "sim/emu/md5.h"

namespace {

using simtest::Bytes;
using namespace sim::emu;

TEST(EmulatedRomMd5, MatchesMd5ForAnySplitOfTheInput) {
  Bytes data = simtest::Noise(5000, 11);
  const std::vector<std::vector<size_t>> splits = {
      {}, {1}, {55}, {56}, {63}, {64}, {65}, {63, 1, 200}, {1, 1, 1, 64, 128, 3000}, {5000}};
  for (const auto& parts : splits) {
    std::array<unsigned char, kMd5ContextSize> ctx{};
    Md5Init(ctx);
    size_t at = 0;
    for (size_t n : parts) {
      Md5Update(ctx, std::span(data.data() + at, n));
      at += n;
    }
    std::array<unsigned char, 16> digest{};
    Md5Final(ctx, digest);
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), simtest::Md5(Bytes(data.begin(), data.begin() + static_cast<long>(at))))
        << "after " << parts.size() << " updates, " << at << " bytes";
  }
}

// A caller of the ROM inflater laid out in SRAM as a stub would: state, input, a 32 KiB window.
class EmulatedRomInflate : public testing::Test {
 protected:
  static constexpr uint32_t kState = kSramData, kInSize = kState + kTinflStateSize, kOutSize = kInSize + 4,
                            kIn = kOutSize + 4, kWindow = 0x3FCB0000;

  // Feeds `z` in `chunk`-byte pieces (the last without "more input"), collecting the output.
  int Inflate(const Bytes& z, size_t chunk, Bytes& out, uint32_t window = kTinflWindow,
              const std::function<void()>& between = {}) {
    uint32_t pos = 0;
    for (size_t at = 0;;) {
      size_t n = std::min(chunk, z.size() - at);
      bool last = at + n == z.size();
      std::memcpy(ram.Ptr(kIn, static_cast<uint32_t>(n)), z.data() + at, n);
      uint32_t in = kIn;
      for (;;) {
        ram.Store32(kInSize, static_cast<uint32_t>(n));
        ram.Store32(kOutSize, window - pos);
        auto st = rom.Call(ram, TinflCall{kState, in, kInSize, kWindow, kWindow + pos, kOutSize,
                                          kTinflParseZlibHeader | (last ? 0u : kTinflHasMoreInput)});
        EXPECT_TRUE(st);
        uint32_t used = ram.Load32(kInSize), made = ram.Load32(kOutSize);
        const unsigned char* w = ram.Ptr(kWindow + pos, made);
        out.insert(out.end(), w, w + made);
        pos = (pos + made) & (window - 1);
        in += used;
        n -= used;
        at += used;
        if (between) between();
        if (*st != kTinflHasMoreOutput) {
          if (*st != kTinflNeedsMoreInput) return *st;
          break;
        }
      }
    }
  }

  Sram ram;
  std::vector<std::string> violations;
  RomInflater rom{[this](std::string v) { violations.push_back(std::move(v)); }};
};

TEST_F(EmulatedRomInflate, StreamsThroughAWrappingWindow) {
  Bytes data = simtest::FirmwareLike(300000, 2);
  Bytes z = simtest::Deflate(data);
  for (size_t chunk : {size_t{16384}, size_t{777}, z.size()}) {
    ram.Store32(kState, 0);
    Bytes out;
    EXPECT_EQ(Inflate(z, chunk, out), kTinflDone) << chunk;
    EXPECT_TRUE(out == data) << chunk;
  }
  EXPECT_TRUE(violations.empty()) << violations.front();
}

TEST_F(EmulatedRomInflate, StatusesForBrokenCallsAndStreams) {
  Bytes data = simtest::FirmwareLike(50000, 3);
  Bytes z = simtest::Deflate(data);
  Bytes out;

  // The input ends without "more input" before the stream does.
  ram.Store32(kState, 0);
  EXPECT_EQ(Inflate(Bytes(z.begin(), z.end() - 100), 4096, out), kTinflCannotMakeProgress);

  // A wrong Adler-32 at the end of the stream.
  Bytes badSum = z;
  badSum.back() ^= 1;
  ram.Store32(kState, 0);
  out.clear();
  EXPECT_EQ(Inflate(badSum, 4096, out), kTinflAdlerMismatch);

  // A wrapping window whose size is not a power of two.
  ram.Store32(kState, 0);
  out.clear();
  EXPECT_EQ(Inflate(z, 4096, out, 30000), kTinflBadParam);
  EXPECT_EQ(ram.Load32(kInSize), 0u);
  EXPECT_EQ(ram.Load32(kOutSize), 0u);
  EXPECT_TRUE(violations.empty());
}

TEST_F(EmulatedRomInflate, ReportsCallersThatBreakTheContract) {
  Bytes z = simtest::Deflate(simtest::FirmwareLike(100000, 4));
  Bytes out;
  struct Case {
    const char* name;
    std::function<void(Sram&)> tamper;
    const char* expect;
  };
  const Case cases[] = {
      {"window", [](Sram& r) { r.Ptr(kWindow, 1)[0] ^= 0xFF; }, "window no longer holds"},
      {"state", [](Sram& r) { r.Ptr(kState + 100, 1)[0] ^= 0xFF; }, "ROM's state"},
  };
  for (const Case& c : cases) {
    violations.clear();
    ram.Store32(kState, 0);
    out.clear();
    bool done = false;
    Inflate(z, 4096, out, kTinflWindow, [&] {
      if (!done) c.tamper(ram);
      done = true;
    });
    ASSERT_FALSE(violations.empty()) << c.name;
    EXPECT_NE(violations.front().find(c.expect), std::string::npos) << violations.front();
  }
}

}  // namespace
