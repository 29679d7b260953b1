// Chip services against the simulated gadget: naming, eFuse reads, the JEDEC read through SPI1
// registers, the stub upload and the line-rate change.
#include <gtest/gtest.h>

#include "sim_loader.h"

namespace simesp {
namespace {

using sim::Mode;

// Each case sets a chip id that disagrees with the magic, so the expected name can only come from
// the id. In the last case the id is one the loader does not know, and it is reported by number
// rather than falling back to the magic.
TEST(SimChip, NamedByTheSecurityInfoChipId) {
  struct Case {
    uint32_t chipId;
    const char* want;
  } cases[] = {{5, "ESP32-C3"}, {9, "ESP32-S3"}, {23, "ESP32-C5"}, {7, "unknown chip id 7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    sim::Config cfg = Fast(Mode::Bootloader);
    cfg.chipId = c.chipId;
    cfg.identity.magic = 0x00F01D83;  // would say ESP32: the id must win
    Bench b(cfg);
    b.Connect();
    auto chip = b.loader.Chip();
    ASSERT_TRUE(chip) << chip.error().Message();
    EXPECT_EQ(*chip, c.want);
    // After sync the loader asks for security info and stops there: the op list holds only 0x08
    // and 0x14, so no magic read (0x0A) follows a usable id.
    EXPECT_EQ(b.tap->OpsAfterSync(), (std::vector<int>{0x08, 0x14}));
  }
}

// With security info refused, the name comes from the magic register instead. Two different magics
// map to the same chip, and an unknown magic is reported in eight-digit lowercase hex.
TEST(SimChip, NamedByTheMagicWhenSecurityInfoIsNotSupported) {
  struct Case {
    uint32_t magic;
    const char* want;
  } cases[] = {{0x1B31506F, "ESP32-C3"},
               {0x4361606F, "ESP32-C3"},
               {0x2CE0806F, "ESP32-C6"},
               {0x000007C6, "ESP32-S2"},
               {0x000007C7, "unknown chip (magic 0x000007c7)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    sim::Config cfg = Fast(Mode::Bootloader);
    cfg.identity.magic = c.magic;
    Bench b(cfg);
    b.Connect();
    // Marking 0x14 unsupported only after Connect leaves the sync alone and hits just the Chip
    // call, which then falls through to the register read seen as 0x0A.
    b.gadget.Faults().Unsupported(0x14);
    auto chip = b.loader.Chip();
    ASSERT_TRUE(chip) << chip.error().Message();
    EXPECT_EQ(*chip, c.want);
    EXPECT_EQ(b.tap->OpsAfterSync(), (std::vector<int>{0x08, 0x14, 0x0A}));
  }
}

// Chip id 7 is one the loader does not name, so getting "ESP32-C3" here proves the id was never
// asked for once the stub runs.
TEST(SimChip, WithTheStubRunningOnlyTheMagicIsRead) {
  sim::Config cfg = Fast(Mode::Bootloader);
  cfg.chipId = 7;
  Bench b(cfg);
  b.Connect();
  ASSERT_TRUE(b.loader.RunStub());
  // Recording starts after RunStub so the upload traffic is left out of the op list.
  size_t from = b.tap->Count();
  auto chip = b.loader.Chip();
  ASSERT_TRUE(chip) << chip.error().Message();
  EXPECT_EQ(*chip, "ESP32-C3");
  EXPECT_EQ(b.tap->Ops(from), std::vector<int>{0x0A});
}

// The MAC is printed as six lowercase two-digit hex bytes joined by colons. The cases cover
// leading zeros and bytes at and above 0x80.
TEST(SimChip, MacFromTheEfuseWords) {
  struct Case {
    std::array<unsigned char, 6> mac;
    const char* want;
  } cases[] = {{{0xAA, 0xBB, 0x11, 0x22, 0x33, 0x44}, "aa:bb:11:22:33:44"},
               {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05}, "00:01:02:03:04:05"},
               {{0xFF, 0xFE, 0x80, 0x7F, 0x00, 0xC0}, "ff:fe:80:7f:00:c0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    sim::Config cfg = Fast(Mode::Bootloader);
    cfg.identity.mac = c.mac;
    Bench b(cfg);
    b.Connect();
    auto mac = b.loader.MAC();
    ASSERT_TRUE(mac) << mac.error().Message();
    EXPECT_EQ(*mac, c.want);
  }
}

// Flash encryption follows the parity of the counter bits, not any single bit: 0b001, 0b111 and
// 0b010 have an odd count and read as encrypted, while 0b000, 0b011 and 0b110 do not. Secure boot
// is taken from its own flag.
TEST(SimChip, SecurityFlagsFromTheEfuseWords) {
  struct Case {
    bool secureBoot;
    unsigned cryptCnt;
    bool encrypted;
  } cases[] = {{false, 0b000, false}, {false, 0b001, true}, {true, 0b011, false},
               {true, 0b111, true},   {false, 0b010, true}, {true, 0b110, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "secure boot " << c.secureBoot << ", counter " << c.cryptCnt);
    sim::Config cfg = Fast(Mode::Bootloader);
    cfg.identity.secureBoot = c.secureBoot;
    cfg.identity.flashCryptCnt = c.cryptCnt;
    Bench b(cfg);
    b.Connect();
    auto sec = b.loader.Security();
    ASSERT_TRUE(sec) << sec.error().Message();
    EXPECT_EQ(sec->SecureBoot, c.secureBoot);
    EXPECT_EQ(sec->FlashEncryption, c.encrypted);
  }
}

// The expected sizes show the top byte of the JEDEC id acting as the capacity code: 0x17 gives 8MB
// and 0x12 gives 256KB. Codes the loader does not recognise, such as 0x1D and 0x11, give size 0
// while the raw id is still returned.
TEST(SimChip, FlashSizeFromTheJedecCapacityCode) {
  struct Case {
    uint32_t jedec;
    int64_t size;
  } cases[] = {{0x1740C8, 8 << 20},   {0x1240C8, 256 << 10}, {0x1640EF, 4 << 20},
               {0x2040EF, 64 << 20},  {0x3960EF, 32 << 20},  {0x1D40C8, 0},
               {0x1160C8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.jedec);
    // The ROM path and the stub path must report the same id and size, so each case runs twice.
    for (bool stub : {false, true}) {
      sim::Config cfg = Fast(Mode::Bootloader);
      cfg.jedec = c.jedec;
      Bench b(cfg);
      b.Connect();
      if (stub) {
        ASSERT_TRUE(b.loader.RunStub());
      }
      auto id = b.loader.FlashSize();
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(id->Size, c.size);
      EXPECT_EQ(id->Jedec, c.jedec);
    }
  }
}

// The JEDEC read borrows the SPI1 user registers, so two of them are seeded with marker values
// first and must read back unchanged once FlashSize has finished.
TEST(SimChip, JedecReadRestoresTheSpiUserRegisters) {
  Bench b(Fast(Mode::Bootloader));
  b.Connect();
  ASSERT_TRUE(b.loader.WriteReg(0x60002018, 0x12345678));
  ASSERT_TRUE(b.loader.WriteReg(0x60002020, 0x0000ABCD));
  ASSERT_TRUE(b.loader.FlashSize());
  EXPECT_EQ(b.loader.ReadReg(0x60002018).value_or(0), 0x12345678u);
  EXPECT_EQ(b.loader.ReadReg(0x60002020).value_or(0), 0x0000ABCDu);
}

// Whole mebibytes are named in MB and anything else in whole KB rounded down, so 1000 bytes
// becomes "0KB". Zero and negative sizes give an empty name.
TEST(SimChip, SizeNames) {
  struct Case {
    int64_t size;
    const char* want;
  } cases[] = {{0x800000, "8MB"},   {0x40000, "256KB"}, {1572864, "1536KB"}, {1 << 20, "1MB"},
               {(1 << 20) - 1, "1023KB"}, {1000, "0KB"}, {256LL << 20, "256MB"}, {0, ""}, {-1, ""}};
  for (const Case& c : cases) EXPECT_EQ(esp::SizeName(c.size), c.want) << c.size;
}

// --- the flasher stub ---

TEST(SimRunStub, UploadsTheCarriedStubAndSeesItsGreeting) {
  Bench b(Fast(Mode::Bootloader));
  b.Connect();
  auto st = b.loader.RunStub();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(b.loader.StubRunning());
  EXPECT_EQ(b.Log(), (std::vector<std::string>{"Uploading the flasher stub", "Flasher stub running"}));
  EXPECT_EQ(b.gadget.CurrentMode(), Mode::Stub);

  // Code, then data, each in one block, then the jump to the entry.
  sim::RamImage image = b.gadget.UploadedImage();
  // The carried stub has exactly a code and a data segment, and together they must account for
  // every byte StubSize reports.
  ASSERT_EQ(image.Segments.size(), 2u);
  auto size = esp::StubSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(static_cast<int64_t>(image.Segments[0].Data.size() + image.Segments[1].Data.size()), *size);
  EXPECT_NE(image.Entry, 0u);
  // From index 1 on, each segment gets a begin (0x05) and a single data block (0x07), then one
  // 0x06 jumps to the entry.
  EXPECT_EQ(b.tap->Ops(1), (std::vector<int>{0x05, 0x07, 0x05, 0x07, 0x06}));
  auto blocks = b.tap->Requests(0x07);
  ASSERT_EQ(blocks.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    // The first 24 bytes of a 0x07 payload come before the segment data, so only the rest is
    // compared with the segment and its checksum.
    Bytes block(blocks[i].payload.begin() + 24, blocks[i].payload.end());
    EXPECT_EQ(block, image.Segments[i].Data);
    EXPECT_EQ(blocks[i].checksum(), esp::checksum(block));
  }
  auto leave = b.tap->Requests(0x06);
  ASSERT_EQ(leave.size(), 1u);
  // The jump request carries 0 as its first word and the image entry address as its second.
  EXPECT_EQ(leave[0].arg(0), 0u);
  EXPECT_EQ(leave[0].arg(1), image.Entry);

  // A second call finds it running and sends nothing.
  size_t sent = b.tap->Count();
  ASSERT_TRUE(b.loader.RunStub());
  // The second call returns early because StubRunning is already set, so no frame and no second
  // "Uploading" line appear.
  EXPECT_EQ(b.tap->Count(), sent);
  EXPECT_EQ(b.LogCount("Uploading"), 1);
}

// The greeting must be exactly "OHAI". Longer, shorter or other text fails and is quoted in hex,
// while text before the SLIP frame is skipped.
TEST(SimRunStub, AGreetingOtherThanOhaiIsNoStart) {
  struct Case {
    const char* name;
    Bytes hello;
    const char* want;
  } cases[] = {
      {"other text", Slip(Bytes{'H', 'E', 'L', 'L', 'O'}), "flasher stub did not start: unexpected reply 48454c4c4f"},
      {"longer", Slip(Bytes{'O', 'H', 'A', 'I', '!'}), "flasher stub did not start: unexpected reply 4f48414921"},
      {"shorter", Slip(Bytes{'O', 'H', 'A'}), "flasher stub did not start: unexpected reply 4f4841"},
      {"noise first", Concat(Bytes{'b', 'o', 'o', 't', '\r', '\n'}, Slip(Bytes{'O', 'H', 'A', 'I'})), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted gadget answers every request with nothing and sends the case's bytes as its
    // greeting, so only the greeting decides the outcome.
    Bench b(Scripted([](const Bytes&) { return Bytes{}; }, c.hello));
    b.Connect();
    auto st = b.loader.RunStub();
    // An empty expected message marks the case that must succeed.
    if (*c.want == 0) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(b.loader.StubRunning());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_FALSE(b.loader.StubRunning());
    }
  }
}

// A refused 0x07 stops the upload at its first data block. The error names the step, and no
// greeting is awaited or logged.
TEST(SimRunStub, AnUploadBlockTheRomRefusesEndsIt) {
  Bench b(Fast(Mode::Bootloader));
  b.Connect();
  b.gadget.Faults().Unsupported(0x07);
  auto st = b.loader.RunStub();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write to RAM: command 0x07 is not supported");
  EXPECT_FALSE(b.loader.StubRunning());
  EXPECT_EQ(b.LogCount("Flasher stub running"), 0);
}

// --- the line rate ---

TEST(SimChangeBaud, BothEndsMoveAndTheConversationGoesOn) {
  // The same switch is run from the ROM and from the stub, because the two are told the old rate
  // differently.
  for (bool stub : {false, true}) {
    SCOPED_TRACE(stub ? "stub" : "rom");
    Bench b(Fast(Mode::Bootloader));
    b.Connect();
    if (stub) {
      ASSERT_TRUE(b.loader.RunStub());
    }
    size_t from = b.tap->Count();
    auto st = b.loader.ChangeBaud(460800);
    ASSERT_TRUE(st) << st.error().Message();
    auto req = b.tap->Requests(0x0F, from);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].arg(0), 460800u);
    // The stub gets the rate it is leaving: 115200 here and 460800 on the second switch below.
    EXPECT_EQ(req[0].arg(1), stub ? 115200u : 0u);  // the ROM gets 0 as the old rate
    EXPECT_EQ(b.loader.port().BaudRate(), 460800);
    EXPECT_EQ(b.gadget.ChipBaud(), 460800);
    // Bytes at mismatched rates arrive garbled, so this only works when both moved.
    auto mac = b.loader.MAC();
    ASSERT_TRUE(mac) << mac.error().Message();
    // The expected MAC is the one the simulated gadget reports when the test sets none.
    EXPECT_EQ(*mac, "58:cf:79:12:34:56");
    if (stub) {
      ASSERT_TRUE(b.loader.ChangeBaud(921600));
      auto again = b.tap->Requests(0x0F, from);
      ASSERT_EQ(again.size(), 2u);
      EXPECT_EQ(again[1].arg(1), 460800u);
      EXPECT_TRUE(b.loader.MAC());
    }
  }
}

TEST(SimChangeBaud, InputLeftFromTheOldRateIsDropped) {
  // A frame cut short by the switch; read on, it would swallow the start of the next reply.
  Bytes cut = {0xC0, 0x01, 0x0A, 0x00};
  // The script answers only request frames (direction byte 0, at least eight header bytes). Its
  // baud reply is followed by the start of a frame that never gets its closing 0xC0.
  sim::Config cfg = Scripted([cut](const Bytes& f) {
    if (f.size() < 8 || f[0] != 0) return Bytes{};
    if (f[1] == 0x0F) return Concat(Slip(StubReply(0x0F, {})), cut);
    // The register value is a marker: getting it back proves the leftover bytes were dropped
    // rather than merged into this reply.
    if (f[1] == 0x0A) return Slip(StubReply(0x0A, {}, 0, 0, 0x600DF00D));
    return Bytes{};
  });
  cfg.link = sim::Link::UsbJtag;  // rates do not matter on USB, so only the framing is at stake
  Bench b(cfg, true);
  b.Connect();
  ASSERT_TRUE(b.loader.RunStub());
  ASSERT_TRUE(b.loader.ChangeBaud(460800));
  auto v = b.loader.ReadReg(0x40001000);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, 0x600DF00Du);
}

// An unsupported 0x0F must leave the host at 115200. The MAC read after Clear proves that both
// ends still agree.
TEST(SimChangeBaud, AFailedCommandLeavesTheRate) {
  Bench b(Fast(Mode::Bootloader));
  b.Connect();
  b.gadget.Faults().Unsupported(0x0F);
  auto st = b.loader.ChangeBaud(460800);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "change baud rate: command 0x0f is not supported");
  EXPECT_EQ(b.loader.port().BaudRate(), 115200);
  b.gadget.Faults().Clear();
  EXPECT_TRUE(b.loader.MAC());
}

// Unlike a refused command, an error status is accepted: ChangeBaud reports success and the host
// moves to 200 while the chip stays at 115200.
TEST(SimChangeBaud, AnErrorStatusStillMovesTheHost) {
  Bench b(Fast(Mode::Bootloader));
  b.Connect();
  // The ROM refuses a rate this low, answers with an error and stays where it is.
  ASSERT_TRUE(b.loader.ChangeBaud(200));
  EXPECT_EQ(b.loader.port().BaudRate(), 200);
  EXPECT_EQ(b.gadget.ChipBaud(), 115200);
}

}  // namespace
}  // namespace simesp
