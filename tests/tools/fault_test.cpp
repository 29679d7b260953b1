// Fault injection, as a host's retry and error paths will meet it.
#include <gtest/gtest.h>

#include "rig.h"

namespace simtest {
namespace {

using sim::Mode;

// Records a failure when no reply came but still hands back an empty Reply, so the test goes on
// and Status of the empty body gives {-1, -1}.
Reply must(std::optional<Reply> r) {
  EXPECT_TRUE(r);
  return r.value_or(Reply{});
}

TEST(Faults, DropReplyLosesOnlyTheNthReplyOfThatOpcode) {
  Rig r(Fast(Mode::Stub));
  ASSERT_TRUE(r.client.Frame());
  // Only the second 0x0A reply is lost; the 0x09 reply below does not advance that count.
  r.gadget.Faults().DropReply(0x0A, 2);
  EXPECT_TRUE(r.client.Command(0x09, Words({0x60002058, 1, 0xFFFFFFFF, 0})));  // other opcode: counted apart
  EXPECT_TRUE(r.client.Command(0x0A, Words({0x40001000})));
  // A 100 ms timeout lets the dropped reply fail quickly instead of waiting the full kPatience.
  EXPECT_FALSE(r.client.Command(0x0A, Words({0x40001000}), 0, milliseconds(100)));
  // The third 0x0A is answered again, so only one reply was dropped.
  EXPECT_TRUE(r.client.Command(0x0A, Words({0x40001000})));
}

TEST(Faults, FailBlockAnswersWithAnErrorTheGivenNumberOfTimes) {
  Rig r(Fast(Mode::Stub));
  ASSERT_TRUE(r.client.Frame());
  Bytes data = Noise(5000, 2);
  Bytes z = Deflate(data);
  // Block 0 is refused with error 0xC5 on its first two sends, as the three identical sends below
  // show.
  r.gadget.Faults().FailBlock(0, 2, 0xC5);
  ASSERT_TRUE(r.client.Command(0x10, Words({5000, 1, 16384, 0, 0})));
  // The request is the compressed length, three zero words, then the compressed bytes; the block
  // checksum travels in the command header, not in the data.
  Bytes req = Concat(Words({static_cast<uint32_t>(z.size()), 0, 0, 0}), z);
  EXPECT_EQ(Status(must(r.client.Command(0x11, req, BlockChecksum(z)))), std::pair(1, 0xC5));
  EXPECT_EQ(Status(must(r.client.Command(0x11, req, BlockChecksum(z)))), std::pair(1, 0xC5));
  EXPECT_EQ(Status(must(r.client.Command(0x11, req, BlockChecksum(z)))), std::pair(0, 0));
  // The third send of the same block succeeds and leaves exactly the original bytes in flash.
  EXPECT_EQ(r.gadget.ReadFlash(0, 5000), data);
}

TEST(Faults, CorruptWriteMakesTheDigestDiffer) {
  Rig r(Fast(Mode::Stub));
  ASSERT_TRUE(r.client.Frame());
  Bytes data = Noise(3000, 4);
  Bytes z = Deflate(data);
  r.gadget.Faults().CorruptWrite();
  ASSERT_TRUE(r.client.Command(0x10, Words({3000, 1, 16384, 0x4000, 0})));
  // The write still reports success, so the corruption shows only in the digest.
  EXPECT_EQ(Status(must(r.client.Command(0x11, Concat(Words({static_cast<uint32_t>(z.size()), 0, 0, 0}), z),
                                         BlockChecksum(z)))),
            std::pair(0, 0));
  // The digest covers the same offset (0x4000) and length (3000) as the write begun above.
  auto md5 = must(r.client.Command(0x13, Words({0x4000, 3000, 0, 0})));
  // 16 raw digest bytes followed by two status bytes.
  ASSERT_EQ(md5.body.size(), 18u);
  EXPECT_NE(Bytes(md5.body.begin(), md5.body.begin() + 16), Md5(data));
}

TEST(Faults, UnsupportedAnswersLikeTheRom) {
  for (Mode m : {Mode::Bootloader, Mode::Stub}) {
    Rig r(Fast(m));
    r.gadget.Faults().Unsupported(0x0A);
    // The error reply does not carry opcode 0x0A, so Command would skip it; SendCommand and Next
    // take whatever answer comes.
    r.client.SendCommand(0x0A, Words({0x40001000}));
    auto rep = r.client.Next();
    ASSERT_TRUE(rep);
    EXPECT_NE(rep->op, 0x0A);
    EXPECT_EQ(Status(*rep), std::pair(1, 0x05));
    // Passing false lifts the fault, and the same read is answered again.
    r.gadget.Faults().Unsupported(0x0A, false);
    EXPECT_TRUE(r.client.Command(0x0A, Words({0x40001000})));
  }
}

TEST(Faults, NoiseAndBadEscapeAndDelayAffectTheNextFrames) {
  Rig r(Fast(Mode::Bootloader));
  // After this reply the boot text has been consumed, so Outside() grows below only by the
  // injected noise.
  ASSERT_TRUE(r.client.Command(0x0A, Words({0x40001000})));  // past the boot text
  r.gadget.Faults().Noise({'x', 'y', 'z'}, 1);
  size_t before = r.client.Outside().size();
  EXPECT_TRUE(r.client.Command(0x0A, Words({0x40001000})));
  // The three noise bytes land outside any frame.
  EXPECT_EQ(r.client.Outside().size(), before + 3);

  r.gadget.Faults().BadEscape(1);
  // The bad escape drops the reply frame, so this command times out and the drop is counted.
  EXPECT_FALSE(r.client.Command(0x0A, Words({0x40001000}), 0, milliseconds(100)));
  EXPECT_EQ(r.client.BadEscapes(), 1);
  EXPECT_TRUE(r.client.Command(0x0A, Words({0x40001000})));

  r.gadget.Faults().DelayReply(0x0A, milliseconds(300));
  // A 50 ms wait is shorter than the 300 ms delay, so Command gives up first.
  EXPECT_FALSE(r.client.Command(0x0A, Words({0x40001000}), 0, milliseconds(50)));
  // The reply still comes later.
  EXPECT_TRUE(r.client.Next(milliseconds(1000)));  // the held-back reply
}

TEST(Faults, SilenceStopsAllAnswersUntilLifted) {
  Rig r(Fast(Mode::Stub));
  ASSERT_TRUE(r.client.Frame());
  r.gadget.Faults().Silence(true);
  EXPECT_FALSE(r.client.Command(0x0A, Words({0x40001000}), 0, milliseconds(100)));
  // Clearing the faults also lifts the silence.
  r.gadget.Faults().Clear();
  EXPECT_TRUE(r.client.Command(0x0A, Words({0x40001000})));
}

}  // namespace
}  // namespace simtest
