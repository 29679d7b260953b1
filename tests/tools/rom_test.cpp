// The ROM bootloader model, driven with raw frames.
#include <gtest/gtest.h>

#include <thread>

#include "rig.h"
#include "sim/registers.h"

namespace simtest {
namespace {

using sim::Mode;

// The answer to a command sent after earlier ones: whatever else arrives first is there
// because of them. Gives their replies, then the command's own (the last).
std::vector<Reply> repliesBefore(Client& c, uint8_t op, const Bytes& data) {
  c.SendCommand(op, data);
  std::vector<Reply> out;
  while (auto rep = c.Next()) {
    out.push_back(*rep);
    if (rep->op == op) break;
  }
  return out;
}

TEST(Rom, SyncIsAnsweredEightTimesWithTheRomValue) {
  Rig r(Fast(Mode::Bootloader));
  r.client.SendCommand(0x08, SyncData());
  // Counted up to the answer of a later command, not until some silence: a slow machine
  // delays the replies but cannot change their number.
  auto replies = repliesBefore(r.client, 0x0A, Words({0x40001000}));
  ASSERT_FALSE(replies.empty());
  ASSERT_EQ(replies.back().op, 0x0A);
  replies.pop_back();
  EXPECT_EQ(replies.size(), 8u);
  for (const auto& rep : replies) {
    EXPECT_EQ(rep.op, 0x08);
    EXPECT_NE(rep.value, 0u);
    EXPECT_EQ(rep.body, Bytes({0, 0, 0, 0}));  // four status bytes
  }
  // The boot text came before, outside any frame.
  EXPECT_NE(std::string(r.client.Outside().begin(), r.client.Outside().end()).find("waiting for download"),
            std::string::npos);
}

TEST(Rom, NoiseThatIsNoSyncPatternIsIgnored) {
  Rig r(Fast(Mode::Bootloader));
  Bytes bad = SyncData();
  bad[10] = 0x54;
  r.client.SendCommand(0x08, bad);
  // The next reply answers the next command: the bad sync got none.
  auto replies = repliesBefore(r.client, 0x0A, Words({0x40001000}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].op, 0x0A);
}

TEST(Rom, RegistersServeMagicEfuseAndUnmappedZero) {
  sim::Config cfg = Fast(Mode::Bootloader);
  cfg.identity.mac = {0xAA, 0xBB, 0x11, 0x22, 0x33, 0x44};
  cfg.identity.secureBoot = true;
  cfg.identity.flashCryptCnt = 0b011;
  Rig r(cfg);
  struct Case {
    uint32_t addr;
    uint32_t want;
  } cases[] = {
      {0x40001000, 0x1B31506F}, {0x60008844, 0x11223344}, {0x60008848, 0x0000AABB},
      {0x60008838, 0x00100000}, {0x60008834, 0x000C0000}, {0x12345678, 0},
  };
  for (const Case& c : cases) {
    auto rep = r.client.Command(0x0A, Words({c.addr}));
    ASSERT_TRUE(rep) << std::hex << c.addr;
    EXPECT_EQ(rep->value, c.want) << std::hex << c.addr;
    EXPECT_EQ(rep->body, Bytes({0, 0, 0, 0}));
  }
}

// The JEDEC read through the SPI1 user-command registers, polling the start bit.
uint32_t spiRead(Client& c, uint8_t cmd, int bits, int* polls) {
  auto write = [&](uint32_t a, uint32_t v) {
    auto rep = c.Command(0x09, Words({a, v, 0xFFFFFFFF, 0}));
    EXPECT_TRUE(rep && Status(*rep) == std::pair(0, 0));
  };
  auto read = [&](uint32_t a) {
    auto rep = c.Command(0x0A, Words({a}));
    EXPECT_TRUE(rep);
    return rep ? rep->value : 0xDEADBEEF;
  };
  write(0x60002028, static_cast<uint32_t>(bits - 1));
  write(0x60002018, 0x90000000);
  write(0x60002020, 0x70000000 | cmd);
  write(0x60002058, 0);
  write(0x60002000, 0x40000);
  *polls = 0;
  while (read(0x60002000) & 0x40000) {
    if (++*polls == 10) return 0xDEADBEEF;
  }
  return read(0x60002058);
}

TEST(Rom, SpiUserCommandReadsTheConfiguredJedecId) {
  for (uint32_t jedec : {0x1740C8u, 0x1640EFu}) {
    sim::Config cfg = Fast(Mode::Bootloader);
    cfg.jedec = jedec;
    Rig r(cfg);
    int polls = 0;
    EXPECT_EQ(spiRead(r.client, 0x9F, 24, &polls), jedec);
    EXPECT_GE(polls, 1);  // the start bit was seen set at least once
    EXPECT_LT(polls, 10);
  }
}

TEST(Rom, SecurityInfoCarriesChipIdFive) {
  Rig r(Fast(Mode::Bootloader));
  auto rep = r.client.Command(0x14, {});
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->body.size(), 24u);  // 20 data bytes, 4 status bytes
  EXPECT_EQ(Word(rep->body, 12), 5u);
  EXPECT_EQ(Status(*rep, 20), std::pair(0, 0));
}

TEST(Rom, UnknownAndStubOnlyCommandsAreNotSupported) {
  Rig r(Fast(Mode::Bootloader));
  for (uint8_t op : {0xD2, 0x42}) {
    r.client.SendCommand(op, Words({0, 4096, 4096, 64}));
    auto rep = r.client.Next();
    ASSERT_TRUE(rep);
    EXPECT_NE(rep->op, op);
    EXPECT_EQ(Status(*rep), std::pair(1, 0x05));
  }
}

TEST(Rom, AttachTakesTwoWordsAndMd5IsHexText) {
  Rig r(Fast(Mode::Bootloader));
  auto ok = r.client.Command(0x0D, Words({0, 0}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(Status(*ok), std::pair(0, 0));
  auto bad = r.client.Command(0x0D, Words({0}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(Status(*bad).first, 1);

  Bytes data = Noise(1000, 3);
  r.gadget.WriteFlash(0x2000, data);
  auto md5 = r.client.Command(0x13, Words({0x2000, 1000, 0, 0}));
  ASSERT_TRUE(md5);
  ASSERT_EQ(md5->body.size(), 36u);
  std::string hex(md5->body.begin(), md5->body.begin() + 32);
  std::string want;
  for (unsigned char b : Md5(data)) want += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, want);
}

TEST(Rom, ChangeBaudAnswersAtTheOldRateThenSwitches) {
  Rig r(Fast(Mode::Bootloader));
  auto rep = r.client.Command(0x0F, Words({460800, 0}));
  ASSERT_TRUE(rep);
  EXPECT_EQ(Status(*rep), std::pair(0, 0));
  ASSERT_TRUE(Eventually([&] { return r.gadget.ChipBaud() == 460800; }));
  EXPECT_EQ(r.gadget.ChipBaud(), 460800);

  // Still at 115200 the host's bytes arrive garbled and nothing answers: once the rates agree,
  // the first reply is the next command's.
  r.client.SendCommand(0x08, SyncData());
  ASSERT_TRUE(r.port->SetBaudRate(460800));
  auto replies = repliesBefore(r.client, 0x0A, Words({0x40001000}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].op, 0x0A);
}

TEST(Rom, RamBlockWithBadChecksumFails) {
  Rig r(Fast(Mode::Bootloader));
  Bytes block = Noise(100, 1);
  ASSERT_TRUE(r.client.Command(0x05, Words({100, 1, 6144, 0x40380000})));
  auto rep = r.client.Command(0x07, Concat(Words({100, 0, 0, 0}), block), BlockChecksum(block) ^ 1);
  ASSERT_TRUE(rep);
  EXPECT_EQ(Status(*rep), std::pair(1, 0x07));
}

TEST(Rom, WatchdogRestartLeavesTheBootloaderOnlyWhenUnlocked) {
  Rig r(Fast(Mode::Bootloader));
  auto write = [&](uint32_t a, uint32_t v) { return r.client.Command(0x09, Words({a, v, 0xFFFFFFFF, 0})); };
  // Locked: the configuration write is ignored.
  ASSERT_TRUE(write(0x60008090, 0xD0000102));
  auto cfg = r.client.Command(0x0A, Words({0x60008090}));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->value, 0u);

  ASSERT_TRUE(write(0x600080A8, 0x50D83AA1));
  ASSERT_TRUE(write(0x60008094, 2000));
  ASSERT_TRUE(write(0x60008090, 0xD0000102));
  (void)write(0x600080A8, 0);  // resetting
  ASSERT_TRUE(r.gadget.WaitForMode(Mode::Silent, kPatience));
  EXPECT_EQ(r.gadget.ResetCount(), 1);
  r.client.SendCommand(0x08, SyncData());
  EXPECT_FALSE(r.client.Next(milliseconds(100)));
}

}  // namespace
}  // namespace simtest
