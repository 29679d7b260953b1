/*
 * Implements the shared job frame used by the restore and the backup. Log lines are kept in
 * memory, emitted, and written to the job folder's log, or to logPath until that folder exists. A
 * stop is honoured until lastStop closes the signal, and beginWriting then switches wrapped errors
 * to the write code. session creates the folder and rewrites the log with every line kept so far.
 * The device lister and the disk-space query can be replaced through injected functions.
 */
#include "device/restore/frame.h"

#include <filesystem>
#include <limits>
#include <thread>

#include "device/flash/mac.h"
#include "device/restore/job_files.h"
#include "device/runner/chip.h"
#include "device/runner/clip.h"
#include "device/runner/disk.h"
#include "util/coded_error.h"
#include "util/time.h"

namespace device {

void restoreFrame::raw(const std::string& line) {
  // Trailing spaces, CR, LF and tabs are cut; a line made only of these is dropped.
  size_t end = line.find_last_not_of(" \r\n\t");
  if (end == std::string::npos) return;
  std::string kept = line.substr(0, end + 1);
  // Kept lines let session write the full log once the job folder exists.
  lines.push_back(kept);
  // Only the emitted message is clipped; memory and the file keep the whole line.
  emit(Event{.Type = EventType::Log, .Message = clip(kept)});
  // The log file is best effort: the line is kept and sent whatever happens here.
  if (folder) {
    (void)appendLine(*folder, logName, kept);  // log
  } else if (!logPath.empty()) {
    (void)appendLine(logPath, kept);  // log
  }
}

void restoreFrame::logLine(const std::string& message) {
  // The time is prefixed as "[14:03:07] message".
  raw("[" + util::FormatLocal(util::Time::Now(), "%H:%M:%S") + "] " + message);
}

void restoreFrame::saveReport(const std::string& name, std::initializer_list<std::string> lines) {
  std::string report;
  for (const auto& line : lines) report += line + "\n";
  // Without a job folder, the report is not written and the failure is only logged.
  util::Status st = folder ? saveFile(*folder, name, report) : util::Fail(util::Errorf("no job folder for {}", name));
  if (!st) log("Could not save the report: {}", st.error());
}

void restoreFrame::stage(Stage name) {
  emit(Event{.Type = EventType::Stage, .Stage = name});
}

// An injected sleep takes over the wait so tests can run the search timers without waiting.
void restoreFrame::pause() {
  if (sleep) {
    sleep(interval);
  } else {
    std::this_thread::sleep_for(interval);
  }
}

util::Status restoreFrame::checkCancel() {
  // Once the signal is closed, checkCancel always passes, even if the context is done.
  if (stop->Closed()) return {};
  if (stop->Requested() || (ctx && ctx->Done())) {
    return util::Fail(util::coded(util::Code::Cancelled, "Stopped before anything was written"));
  }
  return {};
}

util::Status restoreFrame::lastStop() {
  TRY(checkCancel());
  // A stop asked for since the check above still wins; after this one none is taken.
  if (!stop->Close()) return util::Fail(util::coded(util::Code::Cancelled, "Stopped before anything was written"));
  return {};
}

util::Status restoreFrame::beginWriting() {
  TRY(lastStop());
  // Only beginWriting sets writing, so fail's code switches to "write" only here.
  writing = true;
  return {};
}

// Errors that are already coded pass unchanged; any other becomes a "connect" error and keeps the
// original as its cause.
util::Result<std::unique_ptr<Device>> restoreFrame::open(const std::string& path, ConnectMode how, int attempts) {
  auto dev = connect(path, how, attempts, [this](const std::string& line) { raw(line); });
  if (dev) return dev;
  util::Error err = std::move(dev).error();
  if (err.As<util::CodedError>()) return util::Fail(std::move(err));
  std::string message = err.Message();
  return util::Fail(util::codedWithCause(util::Code::Connect, std::move(message), std::move(err)));
}

util::Error restoreFrame::fail(const std::string& what, util::Error err) const {
  if (err.As<util::CodedError>()) return err;
  std::string message = fmt::format("{} failed: {}", what, err);
  return util::codedWithCause(writeStarted() ? util::Code::Write : util::Code::Connect, std::move(message), std::move(err));
}

util::Result<restoreFrame::Identity> restoreFrame::identify(Device& dev) {
  TRY(checkCancel());
  auto chip = dev.Chip();
  if (!chip) return util::Fail(fail("identify", std::move(chip).error()));
  // A chip other than ESP32-C3 is refused before the MAC is read.
  if (!isESP32C3(*chip)) return util::Fail(util::coded(util::Code::WrongChip, "Detected {}; Ovelio uses ESP32-C3", *chip));
  auto mac = dev.MAC();
  if (!mac) return util::Fail(fail("read MAC", std::move(mac).error()));
  // The MAC names the job folder and the backup image: only plain hexadecimal digits may do that.
  if (auto digits = macDigits(*mac); !digits) return util::Fail(fail("read MAC", std::move(digits).error()));
  log("ESP32-C3 locked on {}, MAC {}", port, *mac);
  return Identity{.chip = *chip, .mac = *mac};
}

// Fails with the "backup" code if the folder cannot be made, for example when the name already
// exists.
util::Result<std::string> restoreFrame::session(const std::string& name, const std::string& log) {
  auto made = jobFolder::Make(backupRoot, name);
  if (!made) {
    util::Error err = std::move(made).error();
    std::string message = err.Message();
    return util::Fail(util::codedWithCause(util::Code::Backup, std::move(message), std::move(err)));
  }
  // The folder is held through shared ownership, so job files and callers can keep it.
  folder = std::make_shared<const jobFolder>(std::move(*made));
  logName = log;
  logPath = folder->pathOf(log);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  (void)writeLog(*folder, logName, text);  // log
  this->log("Backup folder: {}", folder->path());
  return folder->path();
}

uint64_t restoreFrame::free(const std::string& folder) {
  // An injected freeSpace replaces the disk query.
  auto bytes = freeSpace ? freeSpace(folder) : diskFree(folder);
  // A volume that cannot be asked counts as unlimited, so the space rules let the job go on.
  return bytes ? *bytes : std::numeric_limits<uint64_t>::max();
}

std::vector<Candidate> restoreFrame::espressifCandidates() {
  auto listed = candidates ? candidates() : listCandidates();
  // A listing failure counts as no port connected, so the search simply keeps polling.
  if (!listed) return {};
  return espressif(*listed);
}

}  // namespace device
