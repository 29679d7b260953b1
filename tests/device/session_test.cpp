// The device session over the serial loader, against the simulated gadget: in-process (modem
// lines observable) and over a pseudo-terminal (the real serial layer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/session/serial_device.h"
#include "sim/gadget.h"
#include "sim/pty_server.h"

namespace {

using namespace std::chrono_literals;

// Forwards to a gadget port and counts the closes that reach it.
class TrackedPort : public esp::Port {
 public:
  // Forwards every call to the inner port. Close increments the counter on every call, so repeated
  // closes would show up.
  TrackedPort(std::unique_ptr<esp::Port> inner, std::atomic<int>& closes) : inner_(std::move(inner)), closes_(closes) {}
  int BaudRate() const override { return inner_->BaudRate(); }
  util::Status Close() override {
    closes_++;
    return inner_->Close();
  }
  bool DTR() const override { return inner_->DTR(); }
  util::Result<size_t> Read(std::span<unsigned char> b) override { return inner_->Read(b); }
  util::Status ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  util::Status SetBaudRate(int b) override { return inner_->SetBaudRate(b); }
  util::Status SetDTR(bool l) override { return inner_->SetDTR(l); }
  util::Status SetRTS(bool l) override { return inner_->SetRTS(l); }
  util::Status SetReadTimeout(std::chrono::nanoseconds t) override { return inner_->SetReadTimeout(t); }
  util::Result<size_t> Write(std::span<const unsigned char> d) override { return inner_->Write(d); }

 private:
  std::unique_ptr<esp::Port> inner_;
  std::atomic<int>& closes_;
};

// Connects to an in-process gadget at kPath with short settle and reopen timings. It records every
// log line and counts port opens and closes.
struct Session {
  explicit Session(sim::Config cfg, bool usbJTAG = false) : gadget(withFastLine(std::move(cfg))) {
    options.open = [this](const std::string& path, int) -> util::Result<std::unique_ptr<esp::Port>> {
      opens++;
      // Any other path fails, and so does every open while unplugged is set. Failed opens are
      // still counted, which the reopen test relies on.
      if (path != kPath || unplugged) return util::Fail(util::Errorf("open {}: no such file or directory", path));
      return std::unique_ptr<esp::Port>(std::make_unique<TrackedPort>(gadget.OpenPort(), closes));
    };
    // The port-kind answer is fixed by the test and not derived from the gadget's link, so a test
    // can make them disagree.
    options.usbJTAG = [usbJTAG](const std::string&) { return usbJTAG; };
    options.settle = 10ms;
    options.reopenWindow = 100ms;
    options.reopenRetry = 10ms;
  }
  static sim::Config withFastLine(sim::Config c) {
    c.lineTiming = false;
    return c;
  }
  util::Result<std::unique_ptr<device::Device>> connect(device::ConnectMode mode, int attempts = 2) {
    return device::ConnectSerialWith(kPath, mode, attempts, [this](const std::string& l) { log.push_back(l); }, options);
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  static constexpr const char* kPath = "/dev/ttyACM7";
  sim::Gadget gadget;
  device::SessionOptions options;
  std::vector<std::string> log;
  std::atomic<int> opens = 0, closes = 0;
  bool unplugged = false;
};

sim::Config startingIn(sim::Mode m, sim::Link link = sim::Link::UartBridge) {
  sim::Config c;
  c.startMode = m;
  c.link = link;
  return c;
}

TEST(SessionConnect, ResetStrategyFollowsThePortKind) {
  struct Case {
    const char* name;
    sim::Link link;
    bool usbJTAG;
    device::ConnectMode mode;
    sim::Mode start;
    bool pulses;
  } cases[] = {
      {"no-reset touches no modem line", sim::Link::UartBridge, false, device::ConnectMode::NoReset, sim::Mode::Bootloader, false},
      {"bridge port: classic pulse", sim::Link::UartBridge, false, device::ConnectMode::DefaultReset, sim::Mode::Firmware, true},
      {"chip's own port: USB-JTAG pulse", sim::Link::UsbJtag, true, device::ConnectMode::DefaultReset, sim::Mode::Firmware, true},
  };
  for (const auto& c : cases) {
    Session s(startingIn(c.start, c.link), c.usbJTAG);
    auto dev = s.connect(c.mode);
    ASSERT_TRUE(dev) << c.name << ": " << dev.error().Message();
    // NoReset leaves the modem lines untouched. Both reset modes pulse them, and every case ends
    // with the gadget in its bootloader.
    EXPECT_EQ(s.gadget.ModemLog().empty(), !c.pulses) << c.name;
    EXPECT_EQ(s.gadget.CurrentMode(), sim::Mode::Bootloader) << c.name;
    EXPECT_EQ(dev->get()->Chip().value(), "ESP32-C3") << c.name;
  }
}

TEST(SessionConnect, WrongPulseNeverReachesTheBootloader) {
  // The classic sequence on the chip's own USB port does not select download mode.
  Session s(startingIn(sim::Mode::Firmware, sim::Link::UsbJtag), /*usbJTAG=*/false);
  auto dev = s.connect(device::ConnectMode::DefaultReset, 2);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Message(), "failed to connect to the chip: timed out waiting for the chip");
  EXPECT_EQ(s.closes, 1);  // a failed connect leaves the port closed
}

TEST(SessionConnect, OpenErrorIsReturnedUnchanged) {
  Session s(startingIn(sim::Mode::Bootloader));
  s.unplugged = true;
  auto dev = s.connect(device::ConnectMode::DefaultReset);
  ASSERT_FALSE(dev);
  // The open error's text passes through without any added prefix.
  EXPECT_EQ(dev.error().Message(), "open /dev/ttyACM7: no such file or directory");
}

TEST(SessionPrepare, IdentifiesAttachesAndRaisesTheRate) {
  Session s(startingIn(sim::Mode::Bootloader));
  auto dev = s.connect(device::ConnectMode::NoReset).value();
  // Prepare returns the flash size in bytes, here 8 << 20 = 8388608, logs the flash ID and raises
  // the line to the requested rate.
  EXPECT_EQ(dev->Prepare(460800).value(), 8 << 20);
  EXPECT_TRUE(s.logged("Flash ID 1740c8, size 8MB"));
  EXPECT_EQ(s.gadget.ChipBaud(), 460800);
  // Flash work runs through the stub at the new rate.
  esp::Bytes data(5000, 0x5A);
  // A 5000-byte write and read-back at 0x10000 confirm that flash work succeeds after the rate
  // change.
  ASSERT_TRUE(dev->Write({esp::Segment{0x10000, data}}));
  EXPECT_EQ(dev->Read(0x10000, 5000).value(), data);
}

TEST(SessionPrepare, UnknownFlashSizeLeavesFlashAndRateAlone) {
  sim::Config c = startingIn(sim::Mode::Bootloader);
  // The session does not recognise the size of this flash ID.
  c.jedec = 0x1D40C8;
  Session s(c);
  auto dev = s.connect(device::ConnectMode::NoReset).value();
  // With an unknown size, Prepare returns 0 and the rate stays at 115200.
  EXPECT_EQ(dev->Prepare(460800).value(), 0);
  EXPECT_TRUE(s.logged("Flash ID 1d40c8, size unknown"));
  EXPECT_EQ(s.gadget.ChipBaud(), 115200);
}

TEST(SessionPrepare, RefusedRateChangeKeepsGoing) {
  Session s(startingIn(sim::Mode::Bootloader));
  // Per the logged message, the gadget refuses the rate-change command. Prepare logs the refusal
  // and still succeeds.
  s.gadget.Faults().Unsupported(0x0F);
  auto dev = s.connect(device::ConnectMode::NoReset).value();
  EXPECT_EQ(dev->Prepare(460800).value(), 8 << 20);
  EXPECT_TRUE(s.logged("Keeping 115200 baud: change baud rate: command 0x0f is not supported"));
  // The 32-character MD5 reply shows that the link still works at the old rate.
  EXPECT_EQ(dev->MD5(0, 4096).value().size(), 32u);  // still talking at 115200
}

TEST(SessionPrepare, NoRateChangeForZeroOrTheCurrentRate) {
  // A rate of 0 or the current 115200 skips the change. Because the command is refused, any
  // attempt would have logged "Keeping".
  for (int rate : {0, 115200}) {
    Session s(startingIn(sim::Mode::Bootloader));
    s.gadget.Faults().Unsupported(0x0F);  // a change attempt would log "Keeping ..."
    auto dev = s.connect(device::ConnectMode::NoReset).value();
    ASSERT_TRUE(dev->Prepare(rate));
    for (const auto& l : s.log) EXPECT_EQ(l.find("Keeping"), std::string::npos) << rate;
  }
}

// Two threads close the same device 20 times over. Exactly one close must reach the port, and
// later operations fail.
TEST(SessionClose, ClosesThePortOnceEvenFromTwoThreads) {
  for (int round = 0; round < 20; round++) {
    Session s(startingIn(sim::Mode::Bootloader));
    auto dev = s.connect(device::ConnectMode::NoReset).value();
    std::atomic<bool> go = false;
    std::jthread other([&] {
      // Busy-waits so that both closes start as close together as possible.
      while (!go) {
      }
      (void)dev->Close();  // racing
    });
    go = true;
    (void)dev->Close();  // teardown
    other.join();
    EXPECT_EQ(s.closes, 1);
    EXPECT_FALSE(dev->MAC());  // closed: operations fail with the port's error
  }
}

TEST(SessionReset, GadgetThatLeavesTheBootloader) {
  Session s(startingIn(sim::Mode::Bootloader));
  auto dev = s.connect(device::ConnectMode::NoReset).value();
  // Reset logs the restart and leaves the gadget running its firmware. It also releases the port,
  // so the Close that follows adds no close.
  ASSERT_TRUE(dev->Reset());
  EXPECT_EQ(s.log.back(), "Device restarted");
  EXPECT_EQ(s.gadget.CurrentMode(), sim::Mode::Firmware);
  int closes = s.closes;
  ASSERT_TRUE(dev->Close());  // after Reset, Close does nothing
  EXPECT_EQ(s.closes, closes);
}

TEST(SessionReset, PortThatDoesNotComeBackCountsAsRestarted) {
  Session s(startingIn(sim::Mode::Bootloader));
  auto dev = s.connect(device::ConnectMode::NoReset).value();
  // The port cannot be reopened after the reset, but Reset still reports success.
  s.unplugged = true;
  ASSERT_TRUE(dev->Reset());
  EXPECT_EQ(s.log.back(), "Device restarted");
  // The opens are the first connect plus at least two reopen tries, made at 10 ms intervals within
  // the 100 ms window.
  EXPECT_GT(s.opens, 2);  // kept trying to reopen within the window
}

// Over a pseudo-terminal the hard reset's modem lines go nowhere, so the ROM is still there at
// the first look and only the watchdog restart gets the gadget out.
struct PtySession {
  // gadget is declared before pty, so it is built first; the pseudo-terminal server is started on
  // gadget.board().
  PtySession() : gadget(config()), pty(sim::PtyServer::Start(gadget.board()).value()) {
    options.usbJTAG = [](const std::string&) { return false; };
    options.settle = 10ms;
    options.reopenWindow = 100ms;
    options.reopenRetry = 10ms;
  }
  static sim::Config config() { return sim::Fast(sim::Mode::Bootloader); }
  sim::Gadget gadget;
  std::unique_ptr<sim::PtyServer> pty;
  device::SessionOptions options;
  std::vector<std::string> log;
};

// Writes 64 KiB at offset 0 over the pseudo-terminal, then resets. The watchdog fallback must be
// logged, and the gadget must leave the bootloader with the written data intact.
TEST(SessionReset, WatchdogRestartWhenTheHardResetDoesNotReach) {
  PtySession s;
  auto dev = device::ConnectSerialWith(s.pty->Path(), device::ConnectMode::NoReset, 2, [&](const std::string& l) { s.log.push_back(l); },
                                       s.options);
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_TRUE(dev->get()->Prepare(460800));
  esp::Bytes data(64 * 1024, 0x3C);
  ASSERT_TRUE(dev->get()->Write({esp::Segment{0, data}}));
  ASSERT_TRUE(dev->get()->Reset());
  EXPECT_NE(std::find(s.log.begin(), s.log.end(), "Still in download mode; restarting with the watchdog"), s.log.end());
  EXPECT_EQ(s.log.back(), "Device restarted");
  EXPECT_NE(s.gadget.CurrentMode(), sim::Mode::Bootloader);
  EXPECT_EQ(s.gadget.ReadFlash(0, static_cast<uint32_t>(data.size())), data);
}

TEST(QuickBootloaderReset, PulsesAnOpenablePortOnly) {
  Session s(startingIn(sim::Mode::Firmware, sim::Link::UsbJtag), true);
  device::Candidate missing{"/dev/ttyACM9", "", 0x303A, 0x1001, ""};
  // The path cannot be opened, so the call returns false and no modem line moves.
  EXPECT_FALSE(device::quickBootloaderResetWith(missing, s.options));
  EXPECT_TRUE(s.gadget.ModemLog().empty());
  device::Candidate there{Session::kPath, "", 0x303A, 0x1001, ""};
  EXPECT_TRUE(device::quickBootloaderResetWith(there, s.options));
  EXPECT_FALSE(s.gadget.ModemLog().empty());
  // Only the successful open produced a port, so exactly one close reached it.
  EXPECT_EQ(s.closes, 1);
  // Waits up to 30 s for the pulse to put the gadget into its bootloader.
  EXPECT_TRUE(s.gadget.WaitForMode(sim::Mode::Bootloader, 30s));
}

}  // namespace
