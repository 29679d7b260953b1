// The device search of a restore or backup: wait for exactly one Espressif port, pulse it into
// the ROM bootloader and catch the port that comes back, however briefly it is there.
#include <chrono>

#include "device/restore/frame.h"
#include "util/coded_error.h"

namespace device {

namespace {

using namespace std::chrono_literals;

// The hints list is fetched at most once per second; between fetches the last list is reused.
constexpr auto kHintPoll = 1s;
// While the same single port stays listed, a new capture is tried only once 3 s have passed since
// the last attempt began.
constexpr auto kPulseAgain = 3s;
// Each capture opens a catch window of 4 s, cut short by the search deadline.
constexpr auto kCatchWindow = 4s;
constexpr auto kMultipleAgain = 5s;
constexpr auto kWaitingAgain = 10s;
// Before 20 s have passed with nothing listed or hinted, the waiting hint still says "replug";
// after that it says "not_seen".
constexpr auto kNotSeenAfter = 20s;

// An empty error adds nothing; "timeout" gives " (last error: timeout)".
std::string lastErrorSuffix(const std::string& lastError) {
  return lastError.empty() ? "" : " (last error: " + lastError + ")";
}

}  // namespace

// Polls the port list until the window closes, and connects without a reset only when exactly one
// candidate is listed. A failed ROM handshake is recorded in lastError and gives null rather than
// an error, so autoConnect keeps searching. Only a cancellation comes back as an error.
util::Result<std::unique_ptr<Device>> restoreFrame::catchDevice(Clock::time_point deadline, std::string& lastError) {
  const auto until = std::min(now() + kCatchWindow, deadline);
  while (now() < until) {
    TRY(checkCancel());
    auto found = espressifCandidates();
    if (found.size() == 1) {
      const Candidate& c = found.front();
      auto dev = connect(c.Device, ConnectMode::NoReset, 10, [this](const std::string& line) { raw(line); });
      if (!dev) {
        lastError = "ROM handshake: " + dev.error().Message();
        return nullptr;
      }
      // The caught path replaces the requested one; identify and the reports print it.
      port = c.Device;
      stage(Stage::Connecting);
      log("Caught {} ({})", c.Device, c.Description);
      return std::move(*dev);
    }
    // With no candidates or several, it waits one interval and looks again.
    pause();
  }
  return nullptr;
}

// Each pass checks for a stop, refreshes the hints and lists the candidates. Several ports only
// raise a hint. One port is pulsed through capture and then caught by catchDevice. The search ends
// when a device is caught, an error occurs or the deadline passes.
util::Result<std::unique_ptr<Device>> restoreFrame::autoConnect() {
  stage(Stage::Waiting);
  log("Scanning for an Espressif USB device; a port that appears for only a few hundred ms is still caught");

  const auto start = now();
  const auto deadline = start + timeout;
  std::string lastError;
  std::vector<std::string> hinted;
  // Starting at start makes the first pass fetch the hints.
  auto nextHintPoll = start;
  bool code43Reported = false;
  bool seen = false;
  bool previousHadOne = false;
  bool multipleReported = false;
  // The "multiple" hint and the waiting hint share lastHint, so each one restarts the other's
  // timer.
  std::optional<Clock::time_point> lastHint;
  std::optional<Clock::time_point> lastAttempt;

  // Either a caught device or an error ends the search; null means it goes on.
  auto caught = [](const util::Result<std::unique_ptr<Device>>& r) { return !r || *r != nullptr; };

  while (now() < deadline) {
    TRY(checkCancel());
    const auto t = now();

    if (t >= nextHintPoll) {
      hinted = hints ? hints() : std::vector<std::string>{};
      nextHintPoll = t + kHintPoll;
      // The Code 43 hint is raised at most once per search.
      if (hinted.size() == 1 && !code43Reported) {
        emit(Event{.Type = EventType::Hint, .Code = "code43", .Port = hinted.front()});
        log("USB Code 43 seen; watching the last known port {}. Unplug and replug the device.", hinted.front());
        code43Reported = true;
      }
    }

    auto found = espressifCandidates();
    // Once set, seen stays set.
    if (!found.empty() || !hinted.empty()) seen = true;

    if (found.size() > 1) {
      if (!multipleReported || (lastHint && t - *lastHint >= kMultipleAgain)) {
        emit(Event{.Type = EventType::Hint, .Code = "multiple"});
        log("More than one Espressif device is connected; keep only the one to restore");
        multipleReported = true;
        lastHint = t;
      }
      pause();
      // Skipping the update below leaves previousHadOne as it was before the several ports
      // appeared.
      continue;
    }

    if (found.size() == 1) {
      // A port that has just become the only one is pulsed at once. Example: an attempt at t=10 s
      // runs a 4 s window, so the next pass at t≈14 s finds 14−10 ≥ 3 and pulses again.
      bool due = !previousHadOne || !lastAttempt || t - *lastAttempt >= kPulseAgain;
      if (due) {
        if (capture(found.front())) {
          auto r = catchDevice(deadline, lastError);
          if (caught(r)) return r;
        }
        // This is set even when capture declined, so a failing capture is retried only every 3 s.
        lastAttempt = t;
      }
    } else if (hinted.size() == 1) {
      // With no port listed but exactly one hinted port, a candidate with the Espressif VID and
      // USB-JTAG PID is built and pulsed on every pass, without the 3 s spacing.
      Candidate madeUp{.Device = hinted.front(),
                       .Description = "Espressif USB (Code 43)",
                       .VID = kEspressifVID,
                       .PID = kUSBJTAGPID,
                       .SerialNumber = ""};
      if (capture(madeUp)) {
        auto r = catchDevice(deadline, lastError);
        if (caught(r)) return r;
      }
    }

    if (!lastHint || t - *lastHint >= kWaitingAgain) {
      bool replug = seen || t - start < kNotSeenAfter;
      std::string text = replug ? "Still waiting for the device" : "No Ovelio has appeared on USB yet";
      emit(Event{.Type = EventType::Hint, .Code = replug ? "replug" : "not_seen"});
      log("{}{}", text, lastErrorSuffix(lastError));
      lastHint = t;
    }

    previousHadOne = found.size() == 1;
    pause();
  }

  // The timeout is shown in whole seconds, for example 150 for the default.
  std::string message = fmt::format(
      "No device was caught within {} s. Close any serial monitor, then hold BOOT while plugging in USB.",
      std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  if (!lastError.empty()) message += " Last error: " + lastError;
  return util::Fail(util::coded(util::Code::NotFound, "{}", message));
}

}  // namespace device
