// The device search of a restore or backup, through the manager: a port that shows only
// briefly after the pulse, two gadgets, none at all, and a cancel while searching.
#include <gtest/gtest.h>

#include <atomic>

#include "e2e_rig.h"

namespace {

using e2e::loggedEnding;

using e2e::Rig;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Candidates = util::Result<std::vector<device::Candidate>>;

std::vector<std::string> hints(const e2e::Trace& t) {
  std::vector<std::string> out;
  for (const auto& e : t.events) {
    if (e.Type == device::EventType::Hint) out.push_back(e.Code);
  }
  return out;
}

TEST(E2EDetect, PortShownBrieflyAfterThePulseIsCaught) {
  Rig r({.waitTimeout = 10s});
  // Listed once (so the pulse goes out), then gone for six polls while the chip restarts, then
  // back for twenty polls (about 300 ms at the search's pace) and gone again. Counted in polls,
  // not time, so a loaded machine sees the same story.
  int calls = 0;
  r.list = [&]() -> Candidates {
    int n = calls++;
    if (n == 0 || (n >= 7 && n < 27)) return std::vector{r.candidate()};
    return std::vector<device::Candidate>{};
  };
  auto trace = r.restore({.BackupDir = r.backupDir().string(), .Kind = device::JobKind::Backup});
  auto s = r.manager->Snapshot();
  ASSERT_EQ(s.Stage, device::Stage::Done) << util::Name(s.ErrorCode) << ": " << s.Error;
  EXPECT_TRUE(loggedEnding(s, "Caught " + r.pty->Path() + " (USB JTAG/serial debug unit)"));
  EXPECT_TRUE(loggedEnding(s, "ESP32-C3 locked on " + r.pty->Path() + ", MAC " + e2e::kMAC));
  EXPECT_TRUE(hints(trace).empty());
  // Caught in the short window; the search lists nothing after that.
  EXPECT_GE(calls, 8);
  EXPECT_LE(calls, 27);
}

TEST(E2EDetect, TwoGadgetsAreNotPulsed) {
  Rig r({.waitTimeout = 1s});
  std::atomic<int> connects = 0;
  r.connectHook = [&] { connects++; };
  r.list = [&]() -> Candidates {
    auto other = r.candidate();
    other.Device = "/dev/ttyACM7";
    return std::vector{r.candidate(), other};
  };
  auto trace = r.restore({.BackupDir = r.backupDir().string(), .Kind = device::JobKind::Backup});
  auto s = r.manager->Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::NotFound);
  EXPECT_EQ(s.Error,
            "No device was caught within 1 s. Close any serial monitor, then hold BOOT while plugging in USB.");
  EXPECT_EQ(s.Hint, "multiple");
  EXPECT_EQ(hints(trace), std::vector<std::string>{"multiple"});
  EXPECT_TRUE(loggedEnding(s, "More than one Espressif device is connected; keep only the one to restore"));
  EXPECT_EQ(connects, 0);
}

TEST(E2EDetect, NothingAtAll) {
  Rig r({.waitTimeout = 1s});
  std::atomic<int> connects = 0;
  r.connectHook = [&] { connects++; };
  // A USB serial port that is not an Espressif one.
  r.list = [] { return Candidates(std::vector<device::Candidate>{{"/dev/ttyUSB0", "CP2102 USB to UART", 0x10C4, 0xEA60, ""}}); };
  auto trace = r.restore({.BackupDir = r.backupDir().string(), .Kind = device::JobKind::Backup});
  auto s = r.manager->Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::NotFound);
  EXPECT_EQ(s.Error,
            "No device was caught within 1 s. Close any serial monitor, then hold BOOT while plugging in USB.");
  EXPECT_EQ(hints(trace), std::vector<std::string>{"replug"});
  EXPECT_EQ(s.Hint, "replug");
  EXPECT_TRUE(loggedEnding(s, "Still waiting for the device"));
  EXPECT_EQ(connects, 0);
}

TEST(E2EDetect, CancelWhileSearching) {
  Rig r;  // the search would wait 150 s
  r.list = [] { return Candidates(std::vector<device::Candidate>{}); };
  std::string set = r.factorySet();
  ASSERT_TRUE(r.manager->StartRestore({.FirmwareDir = set, .BackupDir = r.backupDir().string()}));
  auto limit = Clock::now() + 30s;
  while (r.manager->Snapshot().Stage != device::Stage::Waiting && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(r.manager->Cancel());
  flashertest::waitEnded(*r.manager);
  r.runner->Take();

  auto s = r.manager->Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Cancelled);
  EXPECT_FALSE(s.Cancelling);
  EXPECT_TRUE(!s.ErrorCode && s.Error.empty());
  EXPECT_TRUE(r.gadget.FlashLog().empty()) << "nothing written";
  // Only the connection log; no job folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(r.backupDir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"last-connection.log"});
}

}  // namespace
