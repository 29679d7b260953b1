// The carried flasher stub's real machine code, run in an emulated CPU inside the simulated
// gadget and driven by the loader, over UART0 and over the USB Serial/JTAG controller.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "esp/loader.h"
#include "sim/firmware_like.h"
#include "frame_client.h"
#include "sim/emulated_stub.h"
#include "sim/gadget.h"

namespace {

using simtest::Bytes;
using simtest::Words;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kFlash = 8u << 20;

Bytes ReadFile(const std::string& name) {
  std::ifstream f(std::string(OVELIO_FIRMWARE_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string Hex(const Bytes& b) {
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

const esp::CommandError* AsCommandError(const util::Error& e) { return e.As<esp::CommandError>(); }

struct Interface {
  const char* name;
  sim::Link link;
  sim::StubInterface iface;
};
void PrintTo(const Interface& i, std::ostream* os) { *os << i.name; }

class EmulatedStub : public testing::TestWithParam<Interface> {
 protected:
  void SetUp() override {
    sim::Config cfg;
    cfg.lineTiming = false;
    cfg.startMode = sim::Mode::Bootloader;
    cfg.link = GetParam().link;
    cfg.stub = sim::StubKind::Custom;
    cfg.stubFactory = sim::EmulatedStub({.iface = GetParam().iface, .report = report_});
    gadget_ = std::make_unique<sim::Gadget>(cfg);
    // A USB CDC line has no rate: whatever the host sets, bytes arrive intact.
    if (usb()) gadget_->board()->SetHostFollowsChip(true);
    loader_ = std::make_unique<esp::Loader>(gadget_->OpenPort(), nullptr);
    loader_->USB = usb();
    ASSERT_TRUE(loader_->Connect({}, 3));
    ASSERT_TRUE(loader_->RunStub());
  }

  void TearDown() override {
    loader_.reset();
    gadget_.reset();
    EXPECT_EQ(report_->Problems(), "");
  }

  bool usb() const { return GetParam().iface == sim::StubInterface::UsbSerialJtag; }

  void Attach() { ASSERT_TRUE(loader_->AttachFlash(kFlash)); }

  // A command as the loader sends it, judged by its status bytes.
  util::Result<esp::Reply> Raw(uint8_t op, const Bytes& data, uint32_t checksum = 0, size_t replyLen = 0) {
    return loader_->check("raw", op, data, checksum, replyLen, seconds(3));
  }

  std::shared_ptr<sim::emu::Report> report_ = std::make_shared<sim::emu::Report>();
  std::unique_ptr<sim::Gadget> gadget_;
  std::unique_ptr<esp::Loader> loader_;
};

TEST_P(EmulatedStub, StartsAndServesRegisters) {
  EXPECT_TRUE(loader_->StubRunning());
  EXPECT_EQ(gadget_->CurrentMode(), sim::Mode::Stub);
  EXPECT_EQ(report_->starts.load(), 1u);

  // A stub left running answers the sync with value 0.
  ASSERT_TRUE(loader_->sync());
  EXPECT_TRUE(loader_->StubDetected());

  // Register reads: the chip magic and the eFuse MAC words.
  auto chip = loader_->Chip();
  ASSERT_TRUE(chip) << chip.error().Message();
  EXPECT_EQ(*chip, "ESP32-C3");
  auto mac = loader_->MAC();
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, "58:cf:79:12:34:56");
  // Register writes and reads together: a JEDEC read through the SPI1 user command.
  auto id = loader_->FlashSize();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Size, kFlash);
  EXPECT_EQ(id->Jedec, 0x1740C8u);
}

TEST_P(EmulatedStub, AttachAndParametersReachTheRom) {
  Bytes high = simtest::Noise(4096, 3);
  gadget_->WriteFlash(0x700000, high);
  // Attached but still at the ROM's default chip size: beyond it the ROM refuses.
  ASSERT_TRUE(Raw(0x0D, Words({0})));
  auto refused = loader_->FlashMD5(0x700000, 4096);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(AsCommandError(refused.error()));
  EXPECT_EQ(AsCommandError(refused.error())->Status[0], 1);

  ASSERT_TRUE(Raw(0x0B, Words({0, kFlash, 65536, 4096, 256, 0xFFFF})));
  auto md5 = loader_->FlashMD5(0x700000, 4096);
  ASSERT_TRUE(md5) << md5.error().Message();
  EXPECT_EQ(*md5, Hex(simtest::Md5(high)));
}

TEST_P(EmulatedStub, BaudChangeKeepsTheConversation) {
  Attach();
  ASSERT_TRUE(loader_->ChangeBaud(921600));
  if (usb()) {
    EXPECT_EQ(gadget_->ChipBaud(), 115200);  // the USB controller has no rate to change
  } else {
    EXPECT_NEAR(gadget_->ChipBaud(), 921600, 921600 * 0.01);
  }
  Bytes data = simtest::Noise(10000, 4);
  gadget_->WriteFlash(0x1000, data);
  auto md5 = loader_->FlashMD5(0x1000, 10000);
  ASSERT_TRUE(md5) << md5.error().Message();
  EXPECT_EQ(*md5, Hex(simtest::Md5(data)));
}

TEST_P(EmulatedStub, WritesARealisticImageAndVerifies) {
  Bytes boot = ReadFile("bootloader.bin");
  ASSERT_EQ(boot.size(), 22496u);
  Bytes app = simtest::FirmwareLike(1u << 20, 1);
  // Above the ROM's default chip size, ends in a partial word, straddles a sector.
  Bytes tail = simtest::Noise(4099, 5);
  Bytes junk(kFlash, 0x5A);
  gadget_->WriteFlash(0, junk);
  Attach();
  int64_t last = 0, total = 0;
  auto st = loader_->WriteFlash({{0, boot}, {0x10000, app}, {0x7F0000, tail}}, [&](int64_t done, int64_t all) {
    last = done;
    total = all;
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(last, total);
  EXPECT_EQ(gadget_->ReadFlash(0, static_cast<uint32_t>(boot.size())), boot);
  EXPECT_EQ(gadget_->ReadFlash(0x10000, static_cast<uint32_t>(app.size())), app);
  EXPECT_EQ(gadget_->ReadFlash(0x7F0000, static_cast<uint32_t>(tail.size())), tail);
  // Only the sectors the regions cover were erased; the padded last word stays erased flash.
  auto roundUp = [](size_t n) { return static_cast<uint32_t>((n + 4095) / 4096 * 4096); };
  EXPECT_FALSE(gadget_->FlashTouched(roundUp(boot.size()), 0x10000));
  EXPECT_FALSE(gadget_->FlashTouched(0x10000 + roundUp(app.size()), 0x7F0000));
  EXPECT_FALSE(gadget_->FlashTouched(0x7F0000 + roundUp(tail.size()), kFlash));
  EXPECT_EQ(gadget_->ReadFlash(0x7F0000 + 4099, 1), Bytes({0xFF}));
  EXPECT_EQ(gadget_->ReadFlash(0x7F0000 + 4100, 1), Bytes({0xFF}));
}

TEST_P(EmulatedStub, ReadsOneMiBWithDigest) {
  Bytes data = simtest::Noise(1u << 20, 6);
  gadget_->WriteFlash(0x200000, data);
  Attach();
  int packets = 0;
  auto got = loader_->ReadFlash(0x200000, 1u << 20, [&](int64_t, int64_t) { packets++; });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == data);
  EXPECT_EQ(packets, 256);
}

// Flow control proven by count, not by waiting for silence: the stub takes a command as the end
// of a read, so once the packets allowed in flight have arrived, a command sent then is answered
// before anything else.
TEST_P(EmulatedStub, ReadKeepsAtMostTheAskedPacketsInFlight) {
  Bytes data = simtest::Noise(6 * 1024, 7);
  gadget_->WriteFlash(0x3000, data);
  Attach();
  simtest::Client raw(loader_->port());
  const Bytes magic = Words({0x40001000});
  auto startRead = [&] {
    auto rep = raw.Command(0xD2, Words({0x3000, 6 * 1024, 1024, 2}));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->body, Bytes({0, 0}));
  };
  auto packet = [&](Bytes& got) {
    auto p = raw.Frame();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 1024u);
    got.insert(got.end(), p->begin(), p->end());
  };

  startRead();
  Bytes got;
  for (int i = 0; i < 2 && !HasFatalFailure(); i++) packet(got);
  EXPECT_TRUE(raw.FramesBefore(0x0A, magic).empty()) << "a third packet before any acknowledgement";

  // Acknowledged as they come, every packet follows; the digest waits for the last count.
  startRead();
  got.clear();
  while (got.size() < data.size() && !HasFatalFailure()) {
    if (!got.empty()) raw.SendFrame(Words({static_cast<uint32_t>(got.size())}));
    packet(got);
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(raw.FramesBefore(0x0A, magic).empty()) << "the digest before the last acknowledgement";

  startRead();
  got.clear();
  while (got.size() < data.size() && !HasFatalFailure()) {
    packet(got);
    raw.SendFrame(Words({static_cast<uint32_t>(got.size())}));
  }
  auto digest = raw.Frame();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, simtest::Md5(data));
}

TEST_P(EmulatedStub, RefusedBlocksAnswerWithAnErrorStatus) {
  Attach();
  Bytes data = simtest::Noise(5000, 8);
  Bytes z = simtest::Deflate(data);
  auto begin = [&] { ASSERT_TRUE(Raw(0x10, Words({5000, 1, 16384, 0x20000, 0}))); };
  auto block = [&](uint32_t seq, const Bytes& b, uint32_t checksum) {
    return Raw(0x11, simtest::Concat(Words({static_cast<uint32_t>(b.size()), seq, 0, 0}), b), checksum);
  };
  auto code = [](const util::Result<esp::Reply>& r) {
    return !r && AsCommandError(r.error()) ? AsCommandError(r.error())->Status[1] : -1;
  };

  // A bad checksum takes nothing: the same block sent again goes through.
  begin();
  EXPECT_EQ(code(block(0, z, simtest::BlockChecksum(z) ^ 1)), 0x07);
  EXPECT_TRUE(block(0, z, simtest::BlockChecksum(z)));
  auto md5 = loader_->FlashMD5(0x20000, 5000);
  ASSERT_TRUE(md5);
  EXPECT_EQ(*md5, Hex(simtest::Md5(data)));

  // A block out of order, and a stream that is not zlib.
  begin();
  EXPECT_EQ(code(block(1, z, simtest::BlockChecksum(z))), 0x0C);
  Bytes bad = simtest::Noise(300, 9);
  EXPECT_EQ(code(block(0, bad, simtest::BlockChecksum(bad))), 0x0B);
}

TEST_P(EmulatedStub, AnImageThatDoesNotFitIsRefused) {
  Attach();
  gadget_->ClearFlashLog();
  // The loader refuses before sending anything...
  auto st = loader_->WriteFlash({{kFlash - 4096, Bytes(8192, 1)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), fmt::format("data at 0x{:x} does not fit in the 8MB flash", kFlash - 4096));
  // ...and so does the stub, told directly; also an offset inside a sector.
  for (uint32_t offset : {kFlash - 4096, 0x1000u + 4}) {
    auto r = Raw(0x10, Words({8192, 1, 16384, offset, 0}));
    ASSERT_FALSE(r);
    ASSERT_TRUE(AsCommandError(r.error()));
    EXPECT_EQ(AsCommandError(r.error())->Status[1], 0x0D);
  }
  EXPECT_TRUE(gadget_->FlashLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Interfaces, EmulatedStub,
                         testing::Values(Interface{"Uart0", sim::Link::UartBridge, sim::StubInterface::Uart0},
                                         Interface{"UsbSerialJtag", sim::Link::UsbJtag,
                                                   sim::StubInterface::UsbSerialJtag}),
                         [](const testing::TestParamInfo<Interface>& i) { return i.param.name; });

}  // namespace
