// The loader against the simulated gadget: connecting through the reset circuits, a stub left
// running, the watchdogs of the USB-JTAG-serial port, and what a misbehaving chip sends.
#include <gtest/gtest.h>

#include "sim_loader.h"

namespace simesp {
namespace {

using sim::Link;
using sim::Mode;
using sim::ModemLine;

// One register write as the loader encodes it; the defaulted equality lets expected lists be
// written as brace pairs and compared whole.
struct RegWrite {
  uint32_t addr;
  uint32_t value;
  bool operator==(const RegWrite&) const = default;
};

// Collects every 0x09 request in send order as its first two little-endian argument words, the
// address and the value; 0x09 is the opcode the "write register" error text in these tests names.
std::vector<RegWrite> regWrites(const Tap& tap) {
  std::vector<RegWrite> out;
  for (const Sent& s : tap.Requests(0x09)) out.push_back({s.arg(0), s.arg(1)});
  return out;
}

// Runs once per link kind, each on a fresh bench; the firmware's boot text is on the line and the
// connect still has to sync through it.
TEST(SimConnect, DefaultResetsBringAChipRunningItsFirmwareIntoTheBootloader) {
  struct Case {
    const char* name;
    Link link;
  } cases[] = {{"bridge", Link::UartBridge}, {"usb-jtag", Link::UsbJtag}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Config cfg = Fast(Mode::Firmware);
    cfg.link = c.link;
    cfg.firmwareBootText = "app_main: hello\r\n";
    bool usb = c.link == Link::UsbJtag;
    Bench b(cfg, usb);
    // Three attempts are allowed, but the single reset counted below shows the first one has to
    // succeed.
    auto st = b.loader.Connect(esp::DefaultResets(usb), 3);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(b.gadget.CurrentMode(), Mode::Bootloader);
    EXPECT_EQ(b.gadget.ResetCount(), 1);
    // Reaching the bootloader does not start the stub.
    EXPECT_FALSE(b.loader.StubRunning());
    auto chip = b.loader.Chip();
    ASSERT_TRUE(chip) << chip.error().Message();
    EXPECT_EQ(*chip, "ESP32-C3");
  }
}

TEST(SimConnect, SilentChipFailsAfterAlternatingShortAndLongPulses) {
  sim::Config cfg = Fast(Mode::Firmware);
  Bench b(cfg);
  b.gadget.Faults().Silence(true);  // the ROM boots and prints, but answers nothing
  // With nothing answering, each of the two attempts pulses reset once, so the count equals the
  // attempts, and the error must carry both the connect text and the time-out kind.
  auto st = b.loader.Connect(esp::DefaultResets(false), 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to connect to the chip: timed out waiting for the chip");
  EXPECT_TRUE(st.error().Is(esp::ErrTimeout));
  EXPECT_EQ(b.gadget.ResetCount(), 2);
  EXPECT_EQ(b.tap->Ops(), std::vector<int>(10, 0x08));  // five syncs per attempt

  // Each pulse: RTS released with DTR asserted (IO0 low), then DTR released after the wait.
  std::vector<sim::Clock::duration> holds;
  auto events = b.gadget.ModemLog();
  // Looks for RTS low, DTR high, DTR low in three consecutive events; writing i + 2 < size keeps
  // the unsigned index from wrapping when the log has fewer than three entries.
  for (size_t i = 0; i + 2 < events.size(); i++) {
    const auto& e = events[i];
    if (e.Line == ModemLine::RTS && !e.Level && events[i + 1].Line == ModemLine::DTR && events[i + 1].Level &&
        events[i + 2].Line == ModemLine::DTR && !events[i + 2].Level) {
      // Measured from the RTS release to the DTR release.
      holds.push_back(events[i + 2].At - e.At);
    }
  }
  // One match per attempt: the first attempt uses the short wait and the second the long one.
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_GE(holds[0], milliseconds(50));
  EXPECT_GE(holds[1], milliseconds(550));
}

// Detection has to come from the sync alone, since OpsAfterSync must show nothing else; on USB
// that means no watchdog register writes either.
TEST(SimConnect, StubLeftRunningIsTakenOverWithoutTouchingTheWatchdogs) {
  for (bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "usb" : "bridge");
    sim::Config cfg = Fast(Mode::Stub);
    if (usb) cfg.link = Link::UsbJtag;
    Bench b(cfg, usb);
    ASSERT_TRUE(b.loader.Connect({}, 1));
    EXPECT_TRUE(b.loader.StubDetected());
    EXPECT_TRUE(b.loader.StubRunning());
    EXPECT_EQ(b.Log(), std::vector<std::string>{"Flasher stub is already running"});
    EXPECT_EQ(b.tap->OpsAfterSync(), std::vector<int>{0x08});

    // Nothing to upload; the stub's own forms are used from now on.
    size_t sent = b.tap->Count();
    ASSERT_TRUE(b.loader.RunStub());
    EXPECT_EQ(b.tap->Count(), sent);
    ASSERT_TRUE(b.loader.AttachFlash(kFlash8M));
    // A 3000-byte write proves the loader speaks to the detected stub; the result is read from the
    // gadget's flash directly, not through the loader.
    Bytes data(3000, 0x3C);
    auto st = b.loader.WriteFlash({{0x1000, data}});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(b.gadget.ReadFlash(0x1000, 3000), data);
  }
}

TEST(SimConnect, UsbWithTheRomDisablesBothWatchdogs) {
  sim::Config cfg = Fast(Mode::Bootloader);
  cfg.link = Link::UsbJtag;
  Bench b(cfg, true);
  ASSERT_TRUE(b.loader.Connect({}, 1));
  EXPECT_FALSE(b.loader.StubRunning());
  EXPECT_EQ(regWrites(*b.tap), (std::vector<RegWrite>{{0x600080A8, 0x50D83AA1},
                                                      {0x60008090, 0},
                                                      {0x600080A8, 0},
                                                      {0x600080B0, 0x8F1D312A},
                                                      {0x600080AC, 0x80000000},
                                                      {0x600080B0, 0}}));
  // Leading syncs are collapsed to one so a retried sync on a slow machine does not change the
  // list; the single 0x0A request falls between the fourth and fifth write.
  EXPECT_EQ(b.tap->OpsAfterSync(), (std::vector<int>{0x08, 0x09, 0x09, 0x09, 0x09, 0x0A, 0x09, 0x09}));
  // The super watchdog took the unlocked write: it feeds itself now.
  auto swd = b.loader.ReadReg(0x600080AC);
  ASSERT_TRUE(swd);
  EXPECT_EQ(*swd, 0x80000000u);
}

// Same chip state over the bridge: only the sync is sent and no log line is written.
TEST(SimConnect, BridgeWithTheRomLeavesTheWatchdogsAlone) {
  Bench b(Fast(Mode::Bootloader));
  ASSERT_TRUE(b.loader.Connect({}, 1));
  EXPECT_EQ(b.tap->OpsAfterSync(), std::vector<int>{0x08});
  EXPECT_TRUE(b.Log().empty());
}

// Refusing opcode 0x09 fails the first watchdog write, and that ends the whole connect with the
// command's name as the prefix.
TEST(SimConnect, UsbConnectFailsWhenAWatchdogRegisterIsRefused) {
  sim::Config cfg = Fast(Mode::Bootloader);
  cfg.link = Link::UsbJtag;
  Bench b(cfg, true);
  b.gadget.Faults().Unsupported(0x09);
  auto st = b.loader.Connect({}, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write register: command 0x09 is not supported");
}

TEST(SimWatchdogReset, TheChipLeavesTheBootloaderAndTheCallSucceeds) {
  Bench b(Fast(Mode::Bootloader));
  b.Connect();
  // Counted after connecting so only the reset the watchdog causes is measured.
  int resets = b.gadget.ResetCount();
  auto st = b.loader.WatchdogReset();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(regWrites(*b.tap), (std::vector<RegWrite>{{0x600080A8, 0x50D83AA1},
                                                      {0x60008094, 2000},
                                                      {0x60008090, 0xD0000102},
                                                      {0x600080A8, 0}}));
  // Reaching Silent within 30 s plus one more reset show the chip restarted after the call had
  // already returned.
  EXPECT_TRUE(b.gadget.WaitForMode(Mode::Silent, seconds(30)));
  EXPECT_EQ(b.gadget.ResetCount(), resets + 1);
}

TEST(SimTimedLine, AWholeSessionAtTheWireRates) {
  // Bytes take their time at the set rates and arrive in pieces; after the rate change both
  // ends must have moved in step or everything after is garbled.
  sim::Config cfg = Fast(Mode::Firmware);
  // Turns on byte timing, so reads see partial data and the rate change must take effect on both
  // ends.
  cfg.lineTiming = true;
  cfg.firmwareBootText = "I (31) boot: ESP-IDF v5.1\r\n";
  Bench b(cfg);
  ASSERT_TRUE(b.loader.Connect(esp::DefaultResets(false), 2));
  ASSERT_TRUE(b.loader.RunStub());
  ASSERT_TRUE(b.loader.AttachFlash(kFlash8M));
  ASSERT_TRUE(b.loader.ChangeBaud(921600));
  EXPECT_EQ(b.gadget.ChipBaud(), 921600);
  Bytes data(12000);
  // Byte i is (7i + i/256) mod 256, so the pattern does not repeat every 256 bytes: byte 0 is 0,
  // byte 256 is 1793 mod 256 = 1.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
  auto st = b.loader.WriteFlash({{0x9000, data}});
  ASSERT_TRUE(st) << st.error().Message();
  // Read back through the loader rather than the gadget, so the read path at the new rate is
  // checked too.
  auto back = b.loader.ReadFlash(0x9000, 12000);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, data);
}

// --- what a misbehaving chip sends ---

TEST(SimHostile, NoiseBeforeFramesIsSkipped) {
  Bench b(Fast(Mode::Bootloader));
  b.Connect();
  // Boot-log text, stray delimiters and bytes that look like replies, outside any frame.
  b.gadget.Faults().Noise({'r', 's', 't', ':', '0', 'x', '1', '\r', '\n', 0x01, 0x0A, 0xC0, 0xC0}, 5);
  auto mac = b.loader.MAC();
  ASSERT_TRUE(mac) << mac.error().Message();
  EXPECT_EQ(*mac, "58:cf:79:12:34:56");
  auto chip = b.loader.Chip();
  ASSERT_TRUE(chip) << chip.error().Message();
  EXPECT_EQ(*chip, "ESP32-C3");
}

TEST(SimHostile, BadEscapeFailsTheCommandAndTheNextOneWorks) {
  Bench b(Fast(Mode::Bootloader));
  b.Connect();
  // The next command's reply carries a broken escape; the error names both bytes.
  b.gadget.Faults().BadEscape(1);
  auto r = b.loader.ReadReg(0x40001000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read register: invalid SLIP escape 0xdb 0x00");
  // The same read again succeeds, so the bad frame left nothing behind that spoils the next reply.
  auto again = b.loader.ReadReg(0x40001000);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 0x1B31506Fu);
}

// Keeps only the error of a Result, so calls returning data fit the table's single Status
// signature.
template <class T>
util::Status statusOf(const util::Result<T>& r) {
  if (!r) return util::Fail(r.error());
  return {};
}

// AttachFlash is listed twice because refusing either 0x0D or 0x0B fails it; an empty write list
// still reaches the 0x12 leave command, so refusing that fails the call.
TEST(SimHostile, UnsupportedCommandsNameTheirOpcode) {
  struct Case {
    uint8_t op;
    std::function<util::Status(esp::Loader&)> call;
    const char* want;
  } cases[] = {
      {0x0D, [](esp::Loader& l) { return l.AttachFlash(kFlash8M); }, "attach SPI flash: command 0x0d is not supported"},
      {0x0B, [](esp::Loader& l) { return l.AttachFlash(kFlash8M); },
       "set SPI flash parameters: command 0x0b is not supported"},
      {0x13, [](esp::Loader& l) { return statusOf(l.FlashMD5(0, 4096)); },
       "calculate MD5: command 0x13 is not supported"},
      {0x10, [](esp::Loader& l) { return l.WriteFlash({{0, Bytes(100, 1)}}); },
       "enter compressed flash mode: command 0x10 is not supported"},
      {0x12, [](esp::Loader& l) { return l.WriteFlash({}); }, "leave compressed flash mode: command 0x12 is not supported"},
      {0xD2, [](esp::Loader& l) { return statusOf(l.ReadFlash(0, 4096)); },
       "read flash: command 0xd2 is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A fresh stub-mode bench per case keeps one refused opcode from affecting the next.
    Bench b(Fast(Mode::Stub));
    b.Connect();
    b.gadget.Faults().Unsupported(c.op);
    auto st = c.call(b.loader);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // The loader stays usable.
    b.gadget.Faults().Clear();
    EXPECT_TRUE(b.loader.ReadReg(0x40001000));
  }
}

// In "short body" the eight data bytes plus two status bytes make the 10 bytes the error names;
// when a short body starts with a nonzero byte, as 0xAB in the next case, its first two bytes are
// reported as the status instead.
TEST(SimHostile, RepliesAStubMightSendAreJudgedWithoutOverrunning) {
  // "calculate MD5" expects 16 bytes of data and two status bytes.
  struct Case {
    const char* name;
    Bytes wire;  // the stub's answer to the request
    const char* want;  // error text, or empty for success
  } cases[] = {
      {"short body", Slip(StubReply(0x13, Bytes(8, 0))), "calculate MD5: only got a 10 byte response"},
      {"short body not starting with 0", Slip(StubReply(0x13, Bytes(8, 0xAB))), "failed to calculate MD5 (status ab ab)"},
      {"no body", Slip(Bytes{0x01, 0x13, 0, 0, 0, 0, 0, 0}), "calculate MD5: only got a 0 byte response"},
      {"short error", Slip(StubReply(0x13, {}, 0x01, 0xC6)), "failed to calculate MD5 (status 01 c6)"},
      {"error after data", Slip(StubReply(0x13, Bytes(16, 0), 0x01, 0xC5)), "failed to calculate MD5 (status 01 c5)"},
      {"oversized body", Slip(Concat(StubReply(0x13, Bytes(16, 0x11)), Bytes(5000, 0x22))), ""},
      {"truncated header", Concat(Slip(Bytes{0x01, 0x13, 0x12}), Slip(StubReply(0x13, Bytes(16, 0x11)))), ""},
      {"reply to another command first",
       Concat(Slip(StubReply(0x0A, {}, 0x01, 0xC1)), Slip(StubReply(0x13, Bytes(16, 0x11)))), ""},
      {"a request echoed", Concat(Slip(Bytes{0x00, 0x13, 0, 0, 0, 0, 0, 0}), Slip(StubReply(0x13, Bytes(16, 0x11)))),
       ""},
      {"junk frame and line noise",
       Concat(Bytes{'\r', '\n', 'E', ' ', '(', '1', ')', 0xC0, 'j', 'u', 'n', 'k', 0xC0},
              Slip(StubReply(0x13, Bytes(16, 0x11)))),
       ""},
      {"bad escape", Bytes{0xC0, 0x01, 0xDB, 0x42, 0xC0}, "calculate MD5: invalid SLIP escape 0xdb 0x42"},
  };
  // Frames that are too short, answer another opcode, carry direction 0 or are line noise are
  // passed over until the real 0x13 reply; bytes past the expected data do not fail it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes answer = c.wire;
    // Frames whose opcode byte is 0x13 get the case's bytes; any other frame gets no answer.
    Bench b(Scripted([answer](const Bytes& f) { return f.size() >= 2 && f[1] == 0x13 ? answer : Bytes{}; }));
    b.Connect();
    ASSERT_TRUE(b.loader.RunStub());
    auto md5 = b.loader.FlashMD5(0, 4096);
    if (*c.want == 0) {
      ASSERT_TRUE(md5) << md5.error().Message();
      // The 16 data bytes of 0x11 come back as 32 hex digits, "11" for each byte.
      EXPECT_EQ(*md5, std::string(32, '1'));
    } else {
      ASSERT_FALSE(md5);
      EXPECT_EQ(md5.error().Message(), c.want);
    }
  }
}

// One hundred replies to opcode 0x0A come before the real 0x13 answer; the expected error shows
// the loader stops searching before it reaches that answer.
TEST(SimHostile, AHundredStrayRepliesEndTheSearch) {
  Bytes stray;
  for (int i = 0; i < 100; i++) stray = Concat(stray, Slip(StubReply(0x0A, {})));
  Bytes answer = Concat(stray, Slip(StubReply(0x13, Bytes(16, 0x11))));
  Bench b(Scripted([answer](const Bytes& f) { return f.size() >= 2 && f[1] == 0x13 ? answer : Bytes{}; }));
  b.Connect();
  ASSERT_TRUE(b.loader.RunStub());
  auto md5 = b.loader.FlashMD5(0, 4096);
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error().Message(), "calculate MD5: no response to command 0x13");
}

}  // namespace
}  // namespace simesp
