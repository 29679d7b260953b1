// The stub model: started through the ROM, then serving the stub's reply forms.
#include <gtest/gtest.h>

#include <thread>

#include "rig.h"
#include "stub.h"

namespace simtest {
namespace {

using sim::Mode;

TEST(Stub, UploadAndStartGivesOhaiThenStubFormReplies) {
  Rig r(Fast(Mode::Bootloader));
  Bytes code = Noise(6145, 7), data = Noise(204, 8);
  UploadAndStart(r.client, {{0x40380000, code}, {0x3FC96D6C, data}}, 0x40380E9A);
  EXPECT_EQ(r.gadget.CurrentMode(), Mode::Stub);

  sim::RamImage img = r.gadget.UploadedImage();
  ASSERT_EQ(img.Segments.size(), 2u);
  EXPECT_EQ(img.Segments[0].Addr, 0x40380000u);
  EXPECT_EQ(img.Segments[0].Data, code);
  EXPECT_EQ(img.Segments[1].Data, data);
  EXPECT_EQ(img.Entry, 0x40380E9Au);

  r.client.SendCommand(0x08, SyncData());
  auto sync = r.client.Next(milliseconds(200));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->op, 0x08);
  EXPECT_EQ(sync->value, 0u);
  EXPECT_EQ(sync->body, Bytes({0, 0}));  // two status bytes

  // The stub has no "get security info"; the magic register still reads.
  r.client.SendCommand(0x14, {});
  auto info = r.client.Next();
  ASSERT_TRUE(info);
  EXPECT_NE(info->op, 0x14);
  EXPECT_EQ(Status(*info), std::pair(1, 0x05));
  auto magic = r.client.Command(0x0A, Words({0x40001000}));
  ASSERT_TRUE(magic);
  EXPECT_EQ(magic->value, 0x1B31506Fu);

  auto attach = r.client.Command(0x0D, Words({0}));
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->body, Bytes({0, 0}));
}

TEST(Stub, LeaveWithoutEntryStaysInTheRom) {
  Rig r(Fast(Mode::Bootloader));
  auto leave = r.client.Command(0x06, Words({1, 0}));
  ASSERT_TRUE(leave);
  // No stub greeting: the ROM answers the next command, and nothing comes before.
  EXPECT_TRUE(r.client.FramesBefore(0x0A, Words({0x40001000})).empty());
  EXPECT_EQ(r.gadget.CurrentMode(), Mode::Bootloader);
}

TEST(Stub, CustomFactoryGetsTheUploadedImage) {
  struct Echo : sim::Program {
    void Run(sim::ChipIO& io) override {
      const auto& seg = io.Ram().Segments.at(0).Data;
      (void)io.Write(seg);  // best-effort
    }
  };
  sim::Config cfg = Fast(Mode::Bootloader);
  cfg.stub = sim::StubKind::Custom;
  cfg.stubFactory = [](const sim::RamImage&) -> util::Result<std::unique_ptr<sim::Program>> {
    return std::make_unique<Echo>();
  };
  Rig r(cfg);
  Bytes code = {0xC0, 'h', 'i', 0xC0};  // one frame "hi"
  ASSERT_TRUE(r.client.Command(0x05, Words({4, 1, 6144, 0x40380000})));
  ASSERT_TRUE(r.client.Command(0x07, Concat(Words({4, 0, 0, 0}), code), BlockChecksum(code)));
  ASSERT_TRUE(r.client.Command(0x06, Words({0, 0x40380000})));
  auto f = r.client.Frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, Bytes({'h', 'i'}));
  // The program ended on its own: the chip hangs.
  EXPECT_TRUE(r.gadget.WaitForMode(Mode::Silent, kPatience));
}

// One compressed region through the stub, as a host writes it.
void writeRegion(Client& c, uint32_t offset, const Bytes& data) {
  Bytes z = Deflate(data);
  uint32_t blocks = static_cast<uint32_t>((z.size() + 16383) / 16384);
  auto begin = c.Command(0x10, Words({static_cast<uint32_t>(data.size()), blocks, 16384, offset, 0}));
  ASSERT_TRUE(begin);
  ASSERT_EQ(Status(*begin), std::pair(0, 0));
  for (uint32_t k = 0; k < blocks; k++) {
    size_t from = k * 16384, to = std::min(z.size(), from + 16384);
    Bytes block(z.begin() + static_cast<long>(from), z.begin() + static_cast<long>(to));
    auto rep = c.Command(0x11, Concat(Words({static_cast<uint32_t>(block.size()), k, 0, 0}), block),
                         BlockChecksum(block));
    ASSERT_TRUE(rep);
    ASSERT_EQ(Status(*rep), std::pair(0, 0)) << "block " << k;
  }
}

TEST(Stub, CompressedWriteErasesSectorsWritesAndDigestMatches) {
  Rig r(Fast(Mode::Stub));
  ASSERT_TRUE(r.client.Frame());  // OHAI
  // Old contents: the region's last sector is erased whole, so its tail turns 0xFF too.
  r.gadget.WriteFlash(0x10000, Bytes(0xC000, 0x00));
  Bytes data = Concat(Noise(40000, 5), Bytes(2000, 0xFF));
  writeRegion(r.client, 0x10000, data);
  if (HasFatalFailure()) return;

  EXPECT_EQ(r.gadget.ReadFlash(0x10000, static_cast<uint32_t>(data.size())), data);
  EXPECT_EQ(r.gadget.ReadFlash(0x10000 + static_cast<uint32_t>(data.size()), 0xB000 - 42000), Bytes(0xB000 - 42000, 0xFF));
  EXPECT_EQ(r.gadget.ReadFlash(0x1B000, 4), Bytes(4, 0x00));  // beyond the region's sectors

  auto md5 = r.client.Command(0x13, Words({0x10000, static_cast<uint32_t>(data.size()), 0, 0}));
  ASSERT_TRUE(md5);
  ASSERT_EQ(md5->body.size(), 18u);  // 16 raw bytes, 2 status bytes
  EXPECT_EQ(Bytes(md5->body.begin(), md5->body.begin() + 16), Md5(data));

  auto log = r.gadget.FlashLog();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(r.gadget.FlashTouched(0x10000, 0x1B000));
  EXPECT_FALSE(r.gadget.FlashTouched(0x1B000, 0x800000));
  EXPECT_FALSE(r.gadget.FlashTouched(0, 0x10000));
  for (const sim::FlashOp& op : log) {
    EXPECT_GE(op.addr, 0x10000u);
    EXPECT_LE(op.addr + op.len, 0x1B000u);
  }

  auto leave = r.client.Command(0x12, Words({1}));
  ASSERT_TRUE(leave);
  EXPECT_EQ(Status(*leave), std::pair(0, 0));
  EXPECT_EQ(r.gadget.CurrentMode(), Mode::Stub);
}

TEST(Stub, BlockOutOfOrderOrOutsideFlashModeFails) {
  Rig r(Fast(Mode::Stub));
  Bytes block = Deflate(Bytes(100, 1));
  auto noMode = r.client.Command(0x11, Concat(Words({static_cast<uint32_t>(block.size()), 0, 0, 0}), block),
                                 BlockChecksum(block));
  ASSERT_TRUE(noMode);
  EXPECT_EQ(Status(*noMode).first, 1);
  ASSERT_TRUE(r.client.Command(0x10, Words({100, 1, 16384, 0x20000, 0})));
  auto badSum = r.client.Command(0x11, Concat(Words({static_cast<uint32_t>(block.size()), 0, 0, 0}), block),
                                 BlockChecksum(block) ^ 0x10);
  ASSERT_TRUE(badSum);
  EXPECT_EQ(Status(*badSum), std::pair(1, 0xC2));
  auto late = r.client.Command(0x11, Concat(Words({static_cast<uint32_t>(block.size()), 1, 0, 0}), block),
                               BlockChecksum(block));
  ASSERT_TRUE(late);
  EXPECT_EQ(Status(*late).first, 1);
  auto beyond = r.client.Command(0x10, Words({0x2000, 1, 16384, 0x7FF000, 0}));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(Status(*beyond).first, 1);
}

// Flow control proven by count, not by waiting for silence: the stub takes a command as the end
// of a read, so once the packets allowed in flight have arrived, a command sent then is answered
// before anything else.
TEST(Stub, ReadFlashKeepsAtMostTheAskedPacketsInFlight) {
  Rig r(Fast(Mode::Stub));
  ASSERT_TRUE(r.client.Frame());  // OHAI
  Bytes data = Noise(10 * 1024 + 100, 9);
  r.gadget.WriteFlash(0x3000, data);
  const Bytes magic = Words({0x40001000});
  auto startRead = [&] {
    auto rep = r.client.Command(0xD2, Words({0x3000, static_cast<uint32_t>(data.size()), 1024, 3}));
    ASSERT_TRUE(rep);
    ASSERT_EQ(rep->body, Bytes({0, 0}));
  };
  auto packets = [&](Bytes& got, int n) {
    for (int i = 0; i < n; i++) {
      auto p = r.client.Frame();
      ASSERT_TRUE(p);
      got = Concat(got, *p);
    }
  };

  // Three packets, then it waits for an acknowledgement.
  startRead();
  Bytes got;
  packets(got, 3);
  EXPECT_TRUE(r.client.FramesBefore(0x0A, magic).empty()) << "a fourth packet before any acknowledgement";

  // Acknowledging one packet lets exactly one more out.
  startRead();
  got.clear();
  packets(got, 3);
  r.client.SendFrame(Words({1024}));
  packets(got, 1);
  EXPECT_TRUE(r.client.FramesBefore(0x0A, magic).empty()) << "more than one packet for one acknowledgement";
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 4 * 1024));

  // Acknowledged as they come, every packet follows and the digest comes after the last count.
  startRead();
  got.clear();
  while (got.size() < data.size() && !HasFatalFailure()) {
    packets(got, 1);
    r.client.SendFrame(Words({static_cast<uint32_t>(got.size())}));
  }
  EXPECT_EQ(got, data);
  auto digest = r.client.Frame();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Md5(data));
}

TEST(Stub, ReadFlashOfNothingSendsTheDigestOfNothing) {
  Rig r(Fast(Mode::Stub));
  ASSERT_TRUE(r.client.Frame());
  ASSERT_TRUE(r.client.Command(0xD2, Words({0, 0, 4096, 64})));
  auto digest = r.client.Frame();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Md5({}));
}

TEST(Stub, ChangeBaudAnswersAtTheOldRate) {
  Rig r(Fast(Mode::Stub));
  ASSERT_TRUE(r.client.Frame());
  auto rep = r.client.Command(0x0F, Words({921600, 115200}));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->body, Bytes({0, 0}));
  ASSERT_TRUE(r.port->SetBaudRate(921600));
  ASSERT_TRUE(Eventually([&] { return r.gadget.ChipBaud() == 921600; }));
  auto magic = r.client.Command(0x0A, Words({0x40001000}));
  ASSERT_TRUE(magic);
  EXPECT_EQ(magic->value, 0x1B31506Fu);
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// The same exchanges on a timed line: the transmit FIFO and the driver buffer block, and the
// baud switch has to happen in the right order on both ends.
TEST(Stub, TimedLineCarriesWriteDigestAndReadAfterABaudChange) {
  sim::Config cfg;
  cfg.startMode = Mode::Stub;
  Rig r(cfg);
  ASSERT_TRUE(r.client.Frame());  // OHAI
  ASSERT_TRUE(r.client.Command(0x0F, Words({921600, 115200})));
  ASSERT_TRUE(r.port->SetBaudRate(921600));
  ASSERT_TRUE(Eventually([&] { return r.gadget.ChipBaud() == 921600; }));

  Bytes data = Noise(20000, 11);
  writeRegion(r.client, 0x8000, data);
  if (HasFatalFailure()) return;
  auto md5 = r.client.Command(0x13, Words({0x8000, 20000, 0, 0}));
  ASSERT_TRUE(md5);
  EXPECT_EQ(Bytes(md5->body.begin(), md5->body.begin() + 16), Md5(data));

  ASSERT_TRUE(r.client.Command(0xD2, Words({0x8000, 20000, 4096, 2})));
  Bytes got;
  while (got.size() < data.size()) {
    auto f = r.client.Frame();
    ASSERT_TRUE(f);
    got = Concat(got, *f);
    r.client.SendFrame(Words({static_cast<uint32_t>(got.size())}));
  }
  EXPECT_EQ(got, data);
  auto digest = r.client.Frame();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Md5(data));
}

}  // namespace
}  // namespace simtest
