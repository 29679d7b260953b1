// The device search of a restore or backup. Its timers run on a test clock that moves only when
// the search pauses, so the whole 150 s schedule takes no time; the catch of a port that is
// there only briefly runs in real time against the simulated gadget.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

#include "restore_rig.h"
#include "util/coded_error.h"

namespace restoretest {
namespace {

using Clock = device::restoreJob::Clock;

const Candidate kOtherEspressif{"/dev/cu.usbserial-110", "CP2102N Espressif ESP32 board", 0x10C4, 0xEA60, "0001"};
const Candidate kNotEspressif{"/dev/cu.usbserial-A50", "FT232R USB UART", 0x0403, 0x6001, "A50"};

const std::string kNoDevice =
    "No device was caught within {} s. Close any serial monitor, then hold BOOT while plugging in USB.";

// A search with a test clock, scripted ports, pulses and handshakes.
struct Search {
  explicit Search(std::chrono::nanoseconds wait = {}) {
    device::Runner runner;
    runner.WaitTimeout = wait;
    runner.List = [this]() -> util::Result<std::vector<Candidate>> { return listed(elapsed()); };
    runner.Connect = [this](const std::string& path, device::ConnectMode mode, int attempts, const device::LogFn&)
        -> util::Result<std::unique_ptr<device::Device>> {
      handshakes.push_back(fmt::format("{} {} {}", path, device::Name(mode), attempts));
      return util::Fail(util::Errorf("failed to connect to the chip: timed out waiting for the chip"));
    };
    job = device::restoreJob::make(runner, util::Context::Background(), device::Request{}, recorder.emit(),
                                   stop);
    job.now = [this] { return t; };
    job.sleep = [this](Clock::duration d) {
      t += d;
      if (onPause) onPause();
    };
    job.capture = [this](const Candidate& c) {
      pulses.push_back(elapsed());
      pulsed.push_back(c);
      return pulseAnswer;
    };
    job.hints = [this] {
      hintPolls++;
      return problemPorts;
    };
    recorder.also = [this](const Event& e) {
      if (e.Type == device::EventType::Hint) hintTimes.push_back(elapsed());
    };
  }
  double elapsed() const { return std::chrono::duration<double>(t - start).count(); }

  const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point t = start;
  std::function<std::vector<Candidate>(double)> listed = [](double) { return std::vector<Candidate>{}; };
  std::vector<std::string> problemPorts;
  bool pulseAnswer = true;
  std::function<void()> onPause;
  std::vector<double> pulses;
  std::vector<Candidate> pulsed;
  std::vector<std::string> handshakes;
  std::vector<double> hintTimes;
  int hintPolls = 0;
  Recorder recorder;
  std::shared_ptr<device::StopSignal> stop = std::make_shared<device::StopSignal>();
  device::restoreJob job;
};

// Each gap between successive times lies in [step, step + slack).
void expectSpacing(const std::vector<double>& times, double step, double slack) {
  ASSERT_FALSE(times.empty());
  EXPECT_LT(times.front(), 1e-9);
  for (size_t i = 1; i < times.size(); i++) {
    double gap = times[i] - times[i - 1];
    EXPECT_GE(gap, step - 1e-9) << "gap " << i;
    EXPECT_LT(gap, step + slack) << "gap " << i;
  }
}

TEST(DeviceSearch, NothingAtAllWaitsTheDefault150Seconds) {
  Search s;  // WaitTimeout 0: the default
  auto dev = s.job.autoConnect();
  ASSERT_FALSE(dev);
  EXPECT_EQ(codeOf(dev.error()), "not_found");
  EXPECT_EQ(dev.error().Message(), fmt::format(fmt::runtime(kNoDevice), 150));
  EXPECT_GE(s.elapsed(), 150.0);

  // "replug" at once and after 10 s, then "not_seen" from 20 s on, every 10 s.
  std::vector<std::string> want{"replug", "replug"};
  want.resize(15, "not_seen");
  EXPECT_EQ(s.recorder.hints(), want);
  expectSpacing(s.hintTimes, 10, 0.016);
  EXPECT_TRUE(s.recorder.logged("] Still waiting for the device"));
  EXPECT_TRUE(s.recorder.logged("] No Ovelio has appeared on USB yet"));
  EXPECT_TRUE(s.pulses.empty());
  EXPECT_EQ(s.recorder.stages(), std::vector<std::string>{"waiting"});
  EXPECT_LE(s.hintPolls, 151);  // at most once a second
}

TEST(DeviceSearch, TwoEspressifPortsAreNeverPulsed) {
  Search s(std::chrono::seconds(21));
  s.listed = [](double) { return std::vector<Candidate>{kGadgetPort, kNotEspressif, kOtherEspressif}; };
  auto dev = s.job.autoConnect();
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Message(), fmt::format(fmt::runtime(kNoDevice), 21));
  EXPECT_EQ(s.recorder.hints(), std::vector<std::string>(5, "multiple"));  // no "replug" while both stay
  expectSpacing(s.hintTimes, 5, 0.016);
  EXPECT_TRUE(s.recorder.logged("] More than one Espressif device is connected; keep only the one to restore"));
  EXPECT_TRUE(s.pulses.empty());
  EXPECT_TRUE(s.handshakes.empty());
}

TEST(DeviceSearch, PortThatNeverAnswersIsPulsedEveryThreeSeconds) {
  Search s(std::chrono::seconds(12));
  s.listed = [](double) { return std::vector<Candidate>{kNotEspressif, kGadgetPort}; };
  auto dev = s.job.autoConnect();
  ASSERT_FALSE(dev);
  const std::string lastError = "ROM handshake: failed to connect to the chip: timed out waiting for the chip";
  EXPECT_EQ(dev.error().Message(), fmt::format(fmt::runtime(kNoDevice), 12) + " Last error: " + lastError);

  // One handshake per pulse: the catch window ends at the first failed one.
  EXPECT_EQ(s.pulses.size(), 4u);
  expectSpacing(s.pulses, 3, 0.031);
  EXPECT_EQ(s.handshakes, std::vector<std::string>(s.pulses.size(), "/dev/cu.usbmodem1101 no-reset 10"));
  for (const auto& c : s.pulsed) EXPECT_EQ(c.Device, kGadgetPort.Device);
  EXPECT_EQ(s.recorder.hints(), (std::vector<std::string>{"replug", "replug"}));
  EXPECT_TRUE(s.recorder.logged("] Still waiting for the device (last error: " + lastError + ")"));
}

TEST(DeviceSearch, ProblemPortIsReportedOnceAndPulsedEveryPass) {
  Search s(std::chrono::seconds(3));
  s.problemPorts = {"/dev/cu.usbmodem9"};
  s.pulseAnswer = false;
  auto dev = s.job.autoConnect();
  ASSERT_FALSE(dev);
  EXPECT_EQ(codeOf(dev.error()), "not_found");
  ASSERT_GE(s.recorder.events.size(), 2u);
  EXPECT_EQ(s.recorder.hints(), (std::vector<std::string>{"code43", "replug"}));
  for (const auto& e : s.recorder.events) {
    EXPECT_EQ(e.Port, e.Code == "code43" ? "/dev/cu.usbmodem9" : "");
  }
  EXPECT_TRUE(s.recorder.logged(
      "] USB Code 43 seen; watching the last known port /dev/cu.usbmodem9. Unplug and replug the device."));
  EXPECT_EQ(s.hintPolls, 3);  // at 0, 1 and 2 s
  EXPECT_GT(s.pulses.size(), 150u);
  const Candidate& c = s.pulsed.front();
  EXPECT_EQ(c.Device, "/dev/cu.usbmodem9");
  EXPECT_EQ(c.Description, "Espressif USB (Code 43)");
  EXPECT_EQ(c.VID, 0x303A);
  EXPECT_EQ(c.PID, 0x1001);
  EXPECT_EQ(c.SerialNumber, "");
}

TEST(DeviceSearch, ListingErrorCountsAsNoPort) {
  Search s(std::chrono::seconds(1));
  device::Runner runner;
  runner.List = []() -> util::Result<std::vector<Candidate>> { return util::Fail(util::Errorf("enumeration failed")); };
  s.job.candidates = [runner] { return runner.list(); };
  auto dev = s.job.autoConnect();
  ASSERT_FALSE(dev);
  EXPECT_EQ(codeOf(dev.error()), "not_found");
  EXPECT_EQ(s.recorder.hints(), std::vector<std::string>{"replug"});
}

// A stop asked while the search waits ends the job before anything is written; the whole log
// stays in the backup folder's "last-connection.log".
TEST(DeviceSearch, StopEndsTheJobAsCancelled) {
  struct Case {
    const char* name;
    bool inCatchWindow;
  } cases[] = {{"between passes", false}, {"inside a catch window", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto job = rig.job(rig.request());
    Clock::time_point t = Clock::now();
    int pauses = 0;
    job.now = [&] { return t; };
    job.sleep = [&](Clock::duration d) {
      t += d;
      if (++pauses == 40) rig.stop->Request();
    };
    if (c.inCatchWindow) {
      // The port goes away after the pulse and the search keeps polling for it.
      job.capture = [&](const Candidate&) {
        rig.captures++;
        return true;
      };
      rig.ports = [&] { return rig.captures ? std::vector<Candidate>{} : std::vector<Candidate>{kGadgetPort}; };
    } else {
      rig.ports = [] { return std::vector<Candidate>{}; };
    }
    auto st = job.execute();
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), "cancelled");
    EXPECT_EQ(st.error().Message(), "Stopped before anything was written");
    EXPECT_EQ(rig.captures, c.inCatchWindow ? 1 : 0);
    EXPECT_EQ(rig.recorder.stages(), (std::vector<std::string>{"preparing", "waiting"}));
    EXPECT_EQ(rig.recorder.count(device::EventType::Complete), 0);
    EXPECT_TRUE(rig.gadget.FlashLog().empty());
    EXPECT_EQ(rig.jobFolder(), "");
    EXPECT_NE(readText(rig.backupDir / "last-connection.log").find("] Scanning for an Espressif USB device"),
              std::string::npos);
  }
}

// The chip's USB port vanishes with the pulse and is back for only 300 ms: polling every
// 15 ms still catches it. The search runs on a clock that advances by its own pauses (each a
// real pause too, so the gadget has at least that long to restart): a loaded machine slows the
// search down but cannot make it miss the window.
TEST(DeviceSearch, CatchesAPortThatIsThereOnlyBriefly) {
  Rig rig;
  auto connect = rig.runner.Connect;
  Clock::time_point t = Clock::now();
  std::optional<Clock::time_point> pulsedAt, caughtAt;
  rig.runner.Connect = [&](const std::string& p, device::ConnectMode m, int a, const device::LogFn& l) {
    caughtAt = t;
    return connect(p, m, a, l);
  };
  auto job = rig.job(rig.request(device::JobKind::Backup));
  job.now = [&] { return t; };
  job.sleep = [&](Clock::duration d) {
    std::this_thread::sleep_for(d);
    t += d;
  };
  auto capture = job.capture;
  job.capture = [&](const Candidate& c) {
    pulsedAt = t;
    return capture(c);
  };
  rig.ports = [&] {
    if (!pulsedAt) return std::vector<Candidate>{kGadgetPort};
    auto since = t - *pulsedAt;
    if (since >= 150ms && since < 450ms) return std::vector<Candidate>{kGadgetPort};
    return std::vector<Candidate>{};
  };
  auto dev = job.autoConnect();
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(rig.captures, 1);
  ASSERT_TRUE(pulsedAt && caughtAt);
  EXPECT_GE(*caughtAt - *pulsedAt, 150ms);
  EXPECT_LT(*caughtAt - *pulsedAt, 450ms);
  EXPECT_EQ(job.port, kGadgetPort.Device);
  EXPECT_EQ(rig.recorder.stages(), (std::vector<std::string>{"waiting", "connecting"}));
  EXPECT_TRUE(rig.recorder.logged("] Caught /dev/cu.usbmodem1101 (USB JTAG/serial debug unit)"));
  EXPECT_EQ((*dev)->MAC().value(), "58:cf:79:12:34:56");
  EXPECT_EQ(rig.gadget.CurrentMode(), sim::Mode::Bootloader);
}

}  // namespace
}  // namespace restoretest
