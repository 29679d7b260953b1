#pragma once
// The factory restore and the full-flash backup: one record per job, driven on the device job
// thread from the search for the gadget to the report.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/event.h"
#include "device/ports.h"
#include "device/request.h"
#include "device/runner.h"
#include "device/stage.h"
#include "device/stop.h"
#include "esp/loader.h"
#include "util/context.h"
#include "util/error.h"

namespace device {

// What a finished job hands to its complete event.
struct restoreResult {
  std::string MAC;
  std::string Session;  // the job folder
  std::string CardID;   // identity-area status
  std::string File;     // the backup image (backup only)
  bool Restarted = false;
};

struct restoreJob {
  using Clock = std::chrono::steady_clock;

  JobKind kind = JobKind::Restore;  // Restore or Backup
  std::string firmwareDir;
  std::string backupRoot;
  bool fullBackup = false;
  Emit emit = [](const Event&) {};
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();  // closed once writing is due
  std::optional<util::Context> ctx;
  std::string port;
  Connector connect;
  Lister candidates;
  std::function<bool(const Candidate&)> capture;
  std::function<std::vector<std::string>()> hints;
  Clock::duration timeout{std::chrono::seconds(150)};
  Clock::duration interval{std::chrono::milliseconds(15)};
  std::function<util::Result<uint64_t>(const std::string& folder)> freeSpace;  // empty: diskFree
  std::string logPath;
  std::vector<std::string> lines;

  // The search's clock and pause; tests replace them to run its timers without waiting.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::duration)> sleep;  // empty: the thread sleeps

  // The job the runner's Restore entry builds for a request.
  static restoreJob make(const Runner& runner, const util::Context& ctx, const Request& request, const Emit& emit,
                         std::shared_ptr<StopSignal> stop);

  // Runs the job and, on success, emits its complete event. A fault escapes to the job thread's
  // guard (the device job manager's), which turns it into an internal error.
  util::Status execute();
  util::Result<restoreResult> run();
  util::Result<restoreResult> restore(Device& dev, const std::vector<esp::Segment>& segments);
  util::Result<restoreResult> backup(Device& dev);
  util::Result<esp::Bytes> readTo(Device& dev, uint32_t offset, uint32_t size, const std::string& path);

  // The frame both jobs use.
  util::Result<std::unique_ptr<Device>> autoConnect();
  std::vector<Candidate> espressifCandidates();
  void raw(const std::string& line);
  template <class... Args>
  void log(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
  }
  void stage(Stage name);
  // "cancelled" when a stop was asked for or the deadline passed, until writing is due.
  util::Status checkCancel();
  // The last check: from here on the job cannot be stopped and wrapped errors carry "write".
  util::Status beginWriting();
  bool writeStarted() const { return stop->Closed(); }
  util::Result<std::unique_ptr<Device>> open(const std::string& path, const std::string& mode, int attempts);
  util::Error fail(const std::string& what, util::Error err) const;
  struct Identity {
    std::string chip;
    std::string mac;
  };
  util::Result<Identity> identify(Device& dev);
  util::Result<std::string> session(const std::string& name, const std::string& logName);
  uint64_t free(const std::string& folder);

 private:
  void logLine(const std::string& message);
  void pause();
  // One catch window after a pulse: a device, an error, or null when the window closed.
  util::Result<std::unique_ptr<Device>> catchDevice(Clock::time_point deadline, std::string& lastError);
};

// The factory set in table order, each file checked against its size and digest.
util::Result<std::vector<esp::Segment>> loadFactory(const std::string& firmwareDir);

}  // namespace device
