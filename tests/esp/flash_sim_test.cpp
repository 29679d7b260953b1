// Flash writes and reads through the stub of the simulated gadget: blocks, progress, the fit
// check, retries, verification, flow-controlled reads, and a stub that sends what it should not.
#include <gtest/gtest.h>

#include "esp/digest.h"
#include "sim_loader.h"
#include "util/format.h"

namespace simesp {
namespace {

using sim::Mode;
using Steps = std::vector<std::pair<int64_t, int64_t>>;

// Bytes that do not compress.
Bytes noise(size_t n, uint32_t seed) {
  Bytes out(n);
  // Xorshift steps run from a seed-derived start. Using seed + 1 keeps the start non-zero even for
  // seed 0, because a zero state would only ever yield zero bytes. Each output byte is bits 24 to
  // 31 of the state.
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x >> 24);
  }
  return out;
}

std::string md5Hex(const Bytes& d) { return util::Hex(esp::md5(d)); }

// A compression failure is recorded as a test failure, and the caller then gets an empty buffer
// instead of the test stopping.
Bytes compressed(const Bytes& d) {
  auto c = esp::compressRegion(d);
  EXPECT_TRUE(c);
  return c.value_or(Bytes{});
}

// Collects every (done, total) progress call in order. The callback captures this, so the Recorder
// must live until the write or read has returned.
struct Recorder {
  Steps steps;
  esp::Progress fn() {
    return [this](int64_t done, int64_t total) { steps.emplace_back(done, total); };
  }
};

TEST(SimWriteFlash, ARealisticImageIsWrittenBlockByBlockAndVerified) {
  Bench b(Fast(Mode::Bootloader));
  b.Ready();
  Bytes boot = FirmwareLike(24 * 1024 + 3, 2);
  Bytes app = FirmwareLike((1u << 20) + 777, 1);
  // Filling 2MB with 0x5A first means any byte left unwritten would show up as a mismatch.
  b.gadget.WriteFlash(0, Bytes(0x200000, 0x5A));  // old contents everywhere
  size_t from = b.tap->Count();
  Recorder progress;
  auto st = b.loader.WriteFlash({{0, boot}, {0x10000, app}}, progress.fn());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(b.gadget.ReadFlash(0, static_cast<uint32_t>(boot.size())), boot);
  EXPECT_EQ(b.gadget.ReadFlash(0x10000, static_cast<uint32_t>(app.size())), app);
  EXPECT_EQ(b.gadget.CurrentMode(), Mode::Stub);  // left in the loader

  // Progress after each block is the running uncompressed end of that block.
  const int64_t total = static_cast<int64_t>(boot.size() + app.size());
  Steps want;
  Bytes zBoot = compressed(boot), zApp = compressed(app);
  // Each entry is the uncompressed end reached after that compressed 16384-byte block, which is
  // exactly what progress must report.
  auto bootEnds = esp::uncompressedPerBlock(zBoot, 16384);
  auto appEnds = esp::uncompressedPerBlock(zApp, 16384);
  ASSERT_TRUE(bootEnds && appEnds);
  for (int64_t e : *bootEnds) want.emplace_back(e, total);
  for (int64_t e : *appEnds) {
    // The app's ends are shifted by the boot length because progress counts both regions towards
    // one total.
    want.emplace_back(static_cast<int64_t>(boot.size()) + e, total);
  }
  EXPECT_EQ(progress.steps, want);
  EXPECT_EQ(progress.steps.back(), std::pair(total, total));

  // Per region: begin, its blocks in order with their checksums, then the digest; one end.
  const size_t bootBlocks = (zBoot.size() + 16383) / 16384, appBlocks = (zApp.size() + 16383) / 16384;
  // Block counts round up, so a stream one byte over a multiple of 16384 needs one more block.
  std::vector<int> ops = {0x10};
  ops.insert(ops.end(), bootBlocks, 0x11);
  ops.push_back(0x13);
  ops.push_back(0x10);
  ops.insert(ops.end(), appBlocks, 0x11);
  ops.push_back(0x13);
  ops.push_back(0x12);
  EXPECT_EQ(b.tap->Ops(from), ops);
  auto begins = b.tap->Requests(0x10, from);
  ASSERT_EQ(begins.size(), 2u);
  // The begin request carries the uncompressed size, the block count, the block size 16384, the
  // offset and a final 0.
  EXPECT_EQ(begins[1].data(), Le({static_cast<uint32_t>(app.size()), static_cast<uint32_t>(appBlocks), 16384, 0x10000, 0}));
  auto blocks = b.tap->Requests(0x11, from);
  ASSERT_EQ(blocks.size(), bootBlocks + appBlocks);
  Bytes sentApp;
  for (size_t k = 0; k < appBlocks; k++) {
    const Sent& s = blocks[bootBlocks + k];
    Bytes block(s.payload.begin() + 24, s.payload.end());
    // Each block names its own length and its index counted from 0 within its region. Every block
    // but the last is a full 16384 bytes.
    EXPECT_EQ(s.arg(0), block.size());
    EXPECT_EQ(s.arg(1), k);
    EXPECT_EQ(s.checksum(), esp::checksum(block));
    EXPECT_EQ(block.size(), k + 1 < appBlocks ? 16384u : zApp.size() - 16384 * k);
    sentApp.insert(sentApp.end(), block.begin(), block.end());
  }
  EXPECT_EQ(sentApp, zApp);
  // One end request (0x12) follows all the regions, each of which has already had its digest check
  // (0x13).
  EXPECT_EQ(b.tap->Requests(0x12, from).at(0).data(), Le({1}));

  EXPECT_EQ(b.LogCount(fmt::format("Writing {} bytes at 0x00010000 ({} compressed)", app.size(), zApp.size())), 1);
  EXPECT_EQ(b.LogCount("Hash of data at 0x00000000 verified"), 1);
  EXPECT_EQ(b.LogCount("Hash of data at 0x00010000 verified"), 1);
}

TEST(SimWriteFlash, ProgressOfTwoRegionsCountsBothTowardsOneTotal) {
  Bench b(Fast(Mode::Bootloader));
  b.Ready();
  Recorder progress;
  auto st = b.loader.WriteFlash({{0x1000, noise(1000, 1)}, {0x8000, noise(3000, 2)}}, progress.fn());
  ASSERT_TRUE(st) << st.error().Message();
  // Each noise region fits in one block, so the steps are 1000, then 1000 + 3000, both out of
  // 4000.
  EXPECT_EQ(progress.steps, (Steps{{1000, 4000}, {4000, 4000}}));
}

TEST(SimWriteFlash, BlockCountFollowsTheCompressedLength) {
  // Incompressible data: find the lengths whose zlib stream is exactly 16384 and 16385 bytes.
  for (size_t want : {16384u, 16385u}) {
    SCOPED_TRACE(want);
    Bytes data;
    // The search starts 64 bytes below the target because zlib adds a little to incompressible
    // input. It keeps the first length whose stream is exactly the target.
    for (size_t n = want - 64; n < want + 16 && data.empty(); n++) {
      Bytes d = noise(n, 9);
      if (compressed(d).size() == want) data = d;
    }
    ASSERT_FALSE(data.empty());
    Bench b(Fast(Mode::Bootloader));
    b.Ready();
    size_t from = b.tap->Count();
    auto st = b.loader.WriteFlash({{0x4000, data}});
    ASSERT_TRUE(st) << st.error().Message();
    // The block count is ceil(compressed / 16384): 16384 bytes fill one block, while 16385 spill
    // one byte into a second block, whose arg(0) is then 1.
    const size_t blocks = want == 16384 ? 1 : 2;
    EXPECT_EQ(b.tap->Requests(0x10, from).at(0).arg(1), blocks);
    auto sent = b.tap->Requests(0x11, from);
    ASSERT_EQ(sent.size(), blocks);
    EXPECT_EQ(sent.back().arg(0), blocks == 1 ? 16384u : 1u);
    EXPECT_EQ(b.gadget.ReadFlash(0x4000, static_cast<uint32_t>(data.size())), data);
  }
}

TEST(SimWriteFlash, EmptyInputs) {
  Bench b(Fast(Mode::Bootloader));
  b.Ready();

  // No regions: only the end of compressed flash mode, and no progress.
  size_t from = b.tap->Count();
  Recorder none;
  // Even with no regions the loader sends the 0x12 end, and the progress callback is never called.
  ASSERT_TRUE(b.loader.WriteFlash({}, none.fn()));
  EXPECT_EQ(b.tap->Ops(from), std::vector<int>{0x12});
  EXPECT_TRUE(none.steps.empty());

  // An empty region: size 0 in one block (the stream of nothing), verified against the digest
  // of nothing.
  from = b.tap->Count();
  Recorder empty;
  auto st = b.loader.WriteFlash({{0x3000, {}}}, empty.fn());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(b.tap->Ops(from), (std::vector<int>{0x10, 0x11, 0x13, 0x12}));
  // The begin reports size 0 and one block, because even the stream of nothing has a few bytes.
  EXPECT_EQ(b.tap->Requests(0x10, from).at(0).data(), Le({0, 1, 16384, 0x3000, 0}));
  EXPECT_EQ(empty.steps, (Steps{{0, 0}}));
  EXPECT_EQ(b.LogCount("Hash of data at 0x00003000 verified"), 1);
}

// A region fits when offset + length is no more than the recorded size: 0x7fe000 + 0x2000 ends
// exactly at 8MB and passes, while 0x7ff000 + 0x2000 runs 0x1000 past. The 32-bit check rejects
// offsets below 0 and ends beyond 0x100000000.
TEST(SimWriteFlash, FitCheck) {
  struct Case {
    const char* name;
    int64_t attached;  // 0: AttachFlash not called
    std::vector<esp::Segment> regions;
    const char* want;  // empty: accepted
  } cases[] = {
      {"ends past the end", kFlash8M, {{0x7ff000, Bytes(8192, 1)}}, "data at 0x7ff000 does not fit in the 8MB flash"},
      {"second region", kFlash8M, {{0, Bytes(4096, 1)}, {0x800000, Bytes(1, 1)}},
       "data at 0x800000 does not fit in the 8MB flash"},
      {"smaller size attached", 4 << 20, {{0x3ff000, Bytes(8192, 1)}}, "data at 0x3ff000 does not fit in the 4MB flash"},
      {"odd size attached", 1572864, {{0x17f000, Bytes(8192, 1)}}, "data at 0x17f000 does not fit in the 1536KB flash"},
      {"ends at the end", kFlash8M, {{0x7fe000, Bytes(8192, 1)}}, ""},
      // Offsets and sizes travel as 32-bit words, so nothing past that range goes out, whatever
      // size is recorded.
      {"offset past 32 bits", 0, {{0x100000000, Bytes(4096, 1)}},
       "data at 0x100000000 lies outside the 32-bit flash address range"},
      {"ends past 32 bits", 0, {{0xfffff000, Bytes(8192, 1)}},
       "data at 0xfffff000 lies outside the 32-bit flash address range"},
      {"negative offset", kFlash8M, {{-4096, Bytes(8192, 1)}},
       "data at -0x1000 lies outside the 32-bit flash address range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(Fast(Mode::Bootloader));
    b.Connect();
    ASSERT_TRUE(b.loader.RunStub());
    ASSERT_TRUE(b.loader.AttachFlash(c.attached));
    size_t from = b.tap->Count();
    Recorder progress;
    auto st = b.loader.WriteFlash(c.regions, progress.fn());
    if (*c.want == 0) {
      ASSERT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // Every check runs before the first request, so a refusal brings no frame, no progress call
    // and no flash write.
    EXPECT_EQ(b.tap->Count(), from);  // refused before anything was sent
    EXPECT_TRUE(progress.steps.empty());
    EXPECT_TRUE(b.gadget.FlashLog().empty());
  }
}

TEST(SimWriteFlash, WithoutARecordedSizeTheChipJudges) {
  Bench b(Fast(Mode::Bootloader));
  b.Connect();
  ASSERT_TRUE(b.loader.RunStub());
  // Not attached: the loader sends the region, and the stub refuses what lies beyond its flash.
  auto st = b.loader.WriteFlash({{0x7ff000, Bytes(8192, 1)}});
  ASSERT_FALSE(st);
  // The refusal arrives as the status of the begin request, 01 c4, so only one 0x10 went out and
  // no block followed.
  EXPECT_EQ(st.error().Message(), "failed to enter compressed flash mode (status 01 c4)");
  EXPECT_EQ(b.tap->Requests(0x10).size(), 1u);
}

TEST(SimFlash, ReadingAndWritingNeedTheStub) {
  Bench b(Fast(Mode::Bootloader));
  b.Connect();
  ASSERT_TRUE(b.loader.AttachFlash(kFlash8M));
  size_t from = b.tap->Count();
  auto w = b.loader.WriteFlash({{0, Bytes(100, 1)}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "writing flash needs the flasher stub");
  auto r = b.loader.ReadFlash(0, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "reading flash needs the flasher stub");
  // Both refusals come from the loader itself, before any frame is sent.
  EXPECT_EQ(b.tap->Count(), from);
  // The ROM's own digest, as hexadecimal text.
  Bytes data = noise(5000, 3);
  b.gadget.WriteFlash(0x2000, data);
  // FlashMD5 works without the stub and returns lowercase hex, which is compared with util::Hex of
  // the local digest.
  auto md5 = b.loader.FlashMD5(0x2000, 5000);
  ASSERT_TRUE(md5) << md5.error().Message();
  EXPECT_EQ(*md5, md5Hex(data));
}

// Each block gets up to three sends. A block refused twice is written on the third send, while a
// block refused three times ends the write with the third refusal as a CommandError.
TEST(SimWriteFlash, RefusedBlocksAreRetriedTwice) {
  struct Case {
    const char* name;
    uint32_t block;
    int times;
    uint8_t code;
    const char* want;  // empty: written after the retries
  } cases[] = {
      {"twice then accepted", 0, 2, 0xC5, ""},
      {"three times", 0, 3, 0xC5, "failed to write compressed block 0 (status 01 c5)"},
      {"last block three times", 2, 3, 0xC8, "failed to write compressed block 2 (status 01 c8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(Fast(Mode::Bootloader));
    b.Ready();
    // 40000 bytes of noise compress to a little over 40000 bytes, which is three 16384-byte
    // blocks, so block 2 is the last.
    Bytes data = noise(40000, 4);  // three blocks
    b.gadget.Faults().FailBlock(c.block, c.times, c.code);
    size_t from = b.tap->Count();
    auto st = b.loader.WriteFlash({{0x20000, data}});
    std::string retry = fmt::format("Retrying block {}: failed to write compressed block {} (status 01 {:02x})",
                                    c.block, c.block, c.code);
    // Both retries are logged with their failure text, whether or not the third send succeeds.
    EXPECT_EQ(b.LogCount(retry), 2);
    EXPECT_EQ(b.LogCount("Retrying"), 2);
    auto blocks = b.tap->Requests(0x11, from);
    EXPECT_EQ(std::count_if(blocks.begin(), blocks.end(), [&](const Sent& s) { return s.arg(1) == c.block; }),
              std::min(c.times + 1, 3));
    if (*c.want == 0) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(b.gadget.ReadFlash(0x20000, 40000), data);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    const auto* ce = st.error().As<esp::CommandError>();
    ASSERT_TRUE(ce);
    EXPECT_EQ(ce->What, fmt::format("write compressed block {}", c.block));
    EXPECT_EQ(ce->Status, (std::array<unsigned char, 2>{1, c.code}));
    // After a final refusal the region is not verified and compressed flash mode is not ended.
    EXPECT_EQ(b.tap->Requests(0x13, from).size(), 0u);
    EXPECT_EQ(b.tap->Requests(0x12, from).size(), 0u);
  }
}

TEST(SimWriteFlash, ALostBlockReplyIsRetriedAfterItsTimeout) {
  Bench b(Fast(Mode::Bootloader));
  b.Ready();
  Bytes data = noise(5000, 5);
  // A lost block reply reaches the loader as a timeout, so it sends the same block once more; that
  // second send succeeds and the flash ends up holding the data.
  b.gadget.Faults().DropReply(0x11);
  auto st = b.loader.WriteFlash({{0x6000, data}});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(b.LogCount("Retrying block 0: write compressed block 0: timed out waiting for the chip"), 1);
  EXPECT_EQ(b.tap->Requests(0x11).size(), 2u);
  EXPECT_EQ(b.gadget.ReadFlash(0x6000, 5000), data);
}

// Regions are verified one at a time, right after their blocks. The first passes and is logged,
// and the second's mismatch stops the write before 0x12, with both digests in the message.
TEST(SimWriteFlash, ADigestMismatchFailsThatRegionAfterTheEarlierOnesVerified) {
  Bench b(Fast(Mode::Bootloader));
  b.Ready();
  Bytes first = FirmwareLike(20000, 6), second = FirmwareLike(30000, 7);
  b.gadget.Faults().CorruptWrite(2);
  auto st = b.loader.WriteFlash({{0, first}, {0x10000, second}});
  ASSERT_FALSE(st);
  std::string onChip = md5Hex(b.gadget.ReadFlash(0x10000, 30000));
  ASSERT_NE(onChip, md5Hex(second));
  EXPECT_EQ(st.error().Message(),
            fmt::format("verify at 0x10000 failed: flash MD5 {}, expected {}", onChip, md5Hex(second)));
  EXPECT_EQ(b.LogCount("Hash of data at 0x00000000 verified"), 1);
  EXPECT_EQ(b.LogCount("Hash of data at 0x00010000"), 0);
  EXPECT_EQ(b.tap->Requests(0x12).size(), 0u);
}

TEST(SimWriteFlash, ADigestMismatchAtOffsetZero) {
  Bench b(Fast(Mode::Bootloader));
  b.Ready();
  Bytes data = FirmwareLike(9000, 8);
  b.gadget.Faults().CorruptWrite();
  auto st = b.loader.WriteFlash({{0, data}});
  ASSERT_FALSE(st);
  // The offset is printed as 0x0 with no zero padding, unlike the log lines.
  EXPECT_EQ(st.error().Message(), fmt::format("verify at 0x0 failed: flash MD5 {}, expected {}",
                                              md5Hex(b.gadget.ReadFlash(0, 9000)), md5Hex(data)));
}

// --- reading ---

TEST(SimReadFlash, OneMiBIsStreamedAcknowledgedAndVerified) {
  Bench b(Fast(Mode::Bootloader));
  b.Ready();
  Bytes data = noise(1u << 20, 6);
  b.gadget.WriteFlash(0x100000, data);
  size_t from = b.tap->Count();
  Recorder progress;
  auto got = b.loader.ReadFlash(0x100000, 1u << 20, progress.fn());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == data);

  auto req = b.tap->Requests(0xD2, from);
  ASSERT_EQ(req.size(), 1u);
  // The read request carries the offset, the size, a 4096-byte packet size and a fourth word of
  // 64.
  EXPECT_EQ(req[0].data(), Le({0x100000, 1u << 20, 4096, 64}));
  // One acknowledgement per packet carrying the running count, then progress with that count.
  Steps want;
  std::vector<Bytes> acks;
  // For 1 MiB there are 256 packets. Each is acknowledged with the running count 4096, 8192, and
  // so on up to 1048576, and progress reports the same count.
  for (uint32_t n = 4096; n <= (1u << 20); n += 4096) {
    want.emplace_back(n, 1 << 20);
    acks.push_back(Le({n}));
  }
  EXPECT_EQ(progress.steps, want);
  std::vector<Bytes> sentAcks;
  auto frames = b.tap->Frames();
  for (size_t i = from; i < frames.size(); i++) {
    // Frames that are not requests are the host's acknowledgements, and their payload is the count
    // alone.
    if (!frames[i].isRequest()) sentAcks.push_back(frames[i].payload);
  }
  EXPECT_EQ(sentAcks, acks);
}

TEST(SimReadFlash, Sizes) {
  Bench b(Fast(Mode::Bootloader));
  b.Ready();
  Bytes data = noise(64 * 1024, 7);
  b.gadget.WriteFlash(0x30000, data);
  // These sizes sit around the 4096-byte packet edge: 4095 gives one short packet, and 4097 gives
  // a full packet plus a one-byte packet. Each packet brings one progress step.
  for (uint32_t size : {0u, 1u, 4095u, 4096u, 4097u, 10000u, 65536u}) {
    SCOPED_TRACE(size);
    size_t from = b.tap->Count();
    Recorder progress;
    auto got = b.loader.ReadFlash(0x30000, size, progress.fn());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Bytes(data.begin(), data.begin() + size));
    EXPECT_EQ(progress.steps.size(), (size + 4095) / 4096);
    if (size == 0) {
      // Size 0 sends the read command only, because there is no packet to acknowledge.
      EXPECT_EQ(b.tap->Count(), from + 1);  // the command only: no data, no acknowledgement
    }
  }
}

TEST(SimReadFlash, NoiseAroundEveryFrameIsSkipped) {
  Bench b(Fast(Mode::Bootloader));
  b.Ready();
  Bytes data = noise(40000, 8);
  b.gadget.WriteFlash(0, data);
  // Text bytes and runs of 0xC0, which form empty frames, are inserted around frames and must be
  // skipped without damaging the data.
  b.gadget.Faults().Noise({'\r', '\n', 'W', 'D', 'T', 0xC0, 0xC0, 0xC0}, 100);
  auto got = b.loader.ReadFlash(0, 40000);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);
}

TEST(SimReadFlash, BeyondTheFlashIsRefusedByTheStub) {
  Bench b(Fast(Mode::Bootloader));
  b.Ready();
  auto got = b.loader.ReadFlash(0x7ff000, 8192);
  ASSERT_FALSE(got);
  // The stub's refusal, status 01 c4, is returned as the error.
  EXPECT_EQ(got.error().Message(), "failed to read flash (status 01 c4)");
  // A refusal leaves the session usable, so a read that fits succeeds right after it.
  EXPECT_TRUE(b.loader.ReadFlash(0x7ff000, 4096));  // and the next read goes through
}

// The scripted stub answers the read with one reply, the given packets, and then either the
// correct digest or the raw bytes. The loader must check packet lengths, the digest's length and
// value, and SLIP escapes.
TEST(SimReadFlash, WhatAStubSendsBackIsChecked) {
  struct Case {
    const char* name;
    uint32_t size;
    std::vector<Bytes> packets;  // payloads after the reply
    Bytes raw;                   // extra wire bytes after them (instead of the digest when set)
    const char* want;            // empty: the packets are the data
  };
  auto fill = [](size_t n, unsigned char v) { return Bytes(n, v); };
  Bytes full = fill(4096, 0x31);
  // 5000 is 4096 + 904, so a short packet is accepted when it ends the read exactly. A short
  // packet earlier is an error that gives the expected and received lengths in hex.
  Case cases[] = {
      {"short last packet completes the size", 5000, {full, fill(904, 0x32)}, {}, ""},
      {"short packet before the end", 8192, {fill(2048, 0x33), full}, {}, "corrupt read: expected 0x1000 bytes, got 0x800"},
      {"one packet larger than asked", 4096, {fill(8192, 0x34)}, {}, "read more than requested"},
      {"last packet overshoots", 6000, {full, full}, {}, "read more than requested"},
      {"digest too short", 4096, {full}, Slip(fill(15, 0)), "expected an MD5 digest, got 15 bytes"},
      {"digest too long", 4096, {full}, Slip(fill(17, 0)), "expected an MD5 digest, got 17 bytes"},
      {"digest of other data", 4096, {full}, Slip(fill(16, 0)), "read flash: MD5 mismatch"},
      {"bad escape in a packet", 8192, {full}, Bytes{0xC0, 0x55, 0xDB, 0x42, 0xC0},
       "read flash at 0x1000: invalid SLIP escape 0xdb 0x42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data;
    Bytes answer = Slip(StubReply(0xD2, {}));
    for (const Bytes& p : c.packets) {
      answer = Concat(answer, Slip(p));
      data.insert(data.end(), p.begin(), p.end());
    }
    auto digest = esp::md5(data);
    // Raw bytes replace the digest, so the digest cases can send a wrong length or a wrong value,
    // and the escape case can send a broken frame.
    answer = Concat(answer, c.raw.empty() ? Slip(digest) : c.raw);
    Bench b(Scripted([answer](const Bytes& f) {
      return f.size() >= 8 && f[0] == 0 && f[1] == 0xD2 ? answer : Bytes{};
    }));
    b.Connect();
    ASSERT_TRUE(b.loader.RunStub());
    Recorder progress;
    auto got = b.loader.ReadFlash(0, c.size, progress.fn());
    // Progress never runs past the size asked for, whatever arrives.
    for (auto [done, total] : progress.steps) EXPECT_LE(done, total);
    if (*c.want == 0) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// --- measuring the blocks ---

TEST(UncompressedPerBlock, EndsFollowTheBlocks) {
  // For every input there is one end per compressed block, the ends never fall and they finish at
  // the input length. Empty input still compresses to a short stream, so it gives a single end of
  // 0.
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"noise", noise(100000, 10)},
      {"firmware-like", FirmwareLike(600000, 3)},
      {"zeros", Bytes(3000000, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes z = compressed(c.data);
    auto ends = esp::uncompressedPerBlock(z, 16384);
    ASSERT_TRUE(ends) << ends.error().Message();
    // ceil(z.size() / 16384) is one end for each block the writer would send.
    ASSERT_EQ(ends->size(), (z.size() + 16383) / 16384);
    EXPECT_TRUE(std::is_sorted(ends->begin(), ends->end()));
    EXPECT_EQ(ends->back(), static_cast<int64_t>(c.data.size()));
    if (std::string(c.name) == "noise") {
      // Stored blocks: each compressed block carries about as much as it holds, measured in
      // steps of 4096 output bytes.
      for (size_t k = 0; k + 1 < ends->size(); k++) {
        // edge is the uncompressed length the blocks so far would hold if the noise were stored as
        // is. The check allows an end up to 64 below and up to 4096 above that edge.
        int64_t edge = static_cast<int64_t>((k + 1) * 16384);
        EXPECT_GE((*ends)[k], edge - 64) << k;
        EXPECT_LE((*ends)[k], edge + 4096) << k;
      }
    }
  }
}

// Each input must give an error rather than a list: a wrong zlib header, a gzip header, no bytes
// at all, a header asking for a preset dictionary, and a stream cut before its end.
TEST(UncompressedPerBlock, BrokenStreamsAreErrors) {
  Bytes good = compressed(noise(50000, 11));
  struct Case {
    const char* name;
    Bytes z;
  } cases[] = {
      {"not zlib", {0x12, 0x34, 0x56, 0x78}},
      {"gzip header", {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 0x03}},
      {"nothing", {}},
      {"preset dictionary", {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00}},
      {"cut short", Bytes(good.begin(), good.begin() + 20000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(esp::uncompressedPerBlock(c.z, 16384));
  }
}

TEST(UncompressedPerBlock, BlockTimeoutGrowsWithTheFlashCovered) {
  // The block timeout is 40s per megabyte of the flash covered plus 4096, then clamped. 60000 +
  // 4096 gives 2.56s, raised to 3s; 6,000,000 + 4096 gives 240.16s, cut to 240s; 995,904 + 4096 is
  // exactly 1,000,000, giving 40s.
  auto blockTimeout = [](int64_t covered) { return esp::clampTimeout(esp::timeoutPerMB(seconds(40), covered + 4096)); };
  EXPECT_EQ(blockTimeout(60000), seconds(3));
  EXPECT_EQ(blockTimeout(6000000), seconds(240));
  EXPECT_EQ(blockTimeout(1000000 - 4096), seconds(40));
  // Six million zero bytes squeeze into one block that covers all of them.
  Bytes z = compressed(Bytes(6000000, 0));
  ASSERT_LE(z.size(), 16384u);
  // A single block covering six million bytes shows why the timeout must follow the flash covered
  // rather than the bytes sent.
  auto ends = esp::uncompressedPerBlock(z, 16384);
  ASSERT_TRUE(ends);
  EXPECT_EQ(*ends, std::vector<int64_t>{6000000});
}

}  // namespace
}  // namespace simesp
