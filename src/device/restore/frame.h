#pragma once
// The frame the factory restore and the full-flash backup share: the job log, the search for
// the gadget, cancellation until writing is due, error wrapping, identification, the job folder,
// the free-space query and the read-and-save step. One frame per job, on the device job thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/restore/job_files.h"
#include "device/runner/event.h"
#include "device/runner/runner.h"
#include "device/runner/stage.h"
#include "device/runner/stop.h"
#include "device/session/device.h"
#include "device/session/ports.h"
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

// The error with where the part read so far is kept added to its message; its code stays
// ("backup" for an error without one).
util::Error keptIn(util::Error err, const std::string& part);

struct restoreFrame {
  using Clock = std::chrono::steady_clock;

  std::string backupRoot;
  Emit emit = [](const Event&) {};
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();  // closed once writing is due
  std::optional<util::Context> ctx;
  std::string port;  // as requested; the caught port once found
  Connector connect;
  Lister candidates;
  std::function<bool(const Candidate&)> capture;
  std::function<std::vector<std::string>()> hints;
  Clock::duration timeout{std::chrono::seconds(150)};
  Clock::duration interval{std::chrono::milliseconds(15)};
  std::function<util::Result<uint64_t>(const std::string& folder)> freeSpace;  // empty: diskFree
  std::shared_ptr<const jobFolder> folder;  // the job folder once made; the job's files go only there
  std::string logName;              // the log's name in the job folder
  std::string logPath;              // where each new line goes before the job folder; empty: nowhere
  std::vector<std::string> lines;  // every line so far

  // The search's clock and pause; tests replace them to run its timers without waiting.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::duration)> sleep;  // empty: the thread sleeps

  // Waits for exactly one Espressif port, pulses it into the ROM bootloader and catches the port
  // that comes back.
  util::Result<std::unique_ptr<Device>> autoConnect();
  std::vector<Candidate> espressifCandidates();
  // Keeps, emits and writes one line (trailing blanks cut; an empty line is dropped).
  void raw(const std::string& line);
  // One line of the job's own, with the local time in front.
  template <class... Args>
  void log(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
  }
  void stage(Stage name);
  // "cancelled" when a stop was asked for or the deadline passed, until writing is due.
  util::Status checkCancel();
  // The last check: from here on the job cannot be stopped; a stop asked for later is refused,
  // so that nobody is told the job will stop when it will run to its end.
  util::Status lastStop();
  // lastStop, and from here on wrapped errors carry "write".
  util::Status beginWriting();
  bool writeStarted() const { return writing; }
  util::Result<std::unique_ptr<Device>> open(const std::string& path, ConnectMode mode, int attempts);
  // A coded error passes unchanged; any other becomes "<what> failed: <err>", code "connect"
  // before writing and "write" after.
  util::Error fail(const std::string& what, util::Error err) const;
  struct Identity {
    std::string chip;
    std::string mac;
  };
  util::Result<Identity> identify(Device& dev);
  // Creates the job folder in backupRoot, keeps it open for the job's files and moves the log
  // there. Gives the folder's path.
  util::Result<std::string> session(const std::string& name, const std::string& log);
  // Free bytes in folder; a volume that cannot be asked counts as unlimited.
  uint64_t free(const std::string& folder);
  // Reads size bytes at offset into the job folder's file `name` (owner-only), in pieces that go
  // to the file as they arrive, then flushes it; reads above 16 KiB report progress. The copy
  // keeps its incomplete name until the caller finishes it. A failure after bytes were saved
  // keeps them and says where.
  util::Result<jobFile> readCopy(Device& dev, uint32_t offset, uint32_t size, const std::string& name);
  // readCopy, read back and given its final name at once; the bytes as the file holds them.
  util::Result<esp::Bytes> readTo(Device& dev, uint32_t offset, uint32_t size, const std::string& name);

  // Saves the job's account in the job folder as one "key=value" line each. The report is the
  // job's account, not its proof: a failure to save it is logged, never fatal.
  void saveReport(const std::string& name, std::initializer_list<std::string> lines);

 private:
  void logLine(const std::string& message);
  void pause();
  // One catch window after a pulse: a device, an error, or null when the window closed.
  util::Result<std::unique_ptr<Device>> catchDevice(Clock::time_point deadline, std::string& lastError);

  bool writing = false;
};

}  // namespace device
