// The restore entry of the runner and the job sequence shared by the factory restore and the
// backup: backup folder and log, factory set, device, then the job's own work.
#include <filesystem>

#include "device/restore/job_files.h"
#include "device/restore/restore_job.h"
#include "device/runner/watcher.h"
#include "device/session/hints.h"
#include "device/session/serial_device.h"
#include "factory/factory.h"
#include "firmware/file.h"
#include "firmware/sha256.h"
#include "platform/fs.h"
#include "util/coded_error.h"

namespace device {

// Checks the table's layout before any file is opened, then reads each row's file from firmwareDir
// in table order; the first missing, misread, wrong-sized or wrong-digest file ends the load, so
// no partial set is ever returned.
util::Result<std::vector<esp::Segment>> loadFactory(const std::string& firmwareDir) {
  if (auto st = factory::CheckLayout(factory::Segments); !st) {
    return util::Fail(util::coded(util::Code::Firmware, "{}", st.error()));
  }
  std::vector<esp::Segment> segments;
  for (const auto& row : factory::Segments) {
    std::string path = (std::filesystem::path(firmwareDir) / row.Name).string();
    // An open failure is carried into the same Result type as a read failure, so both reach the
    // "missing" message below.
    auto file = firmware::File::Open(path);
    // One byte past the expected size is enough to tell a wrong length; a huge file is not read.
    auto data = file ? file->ReadAtMost(static_cast<size_t>(row.Size) + 1)
                     : util::Result<std::vector<unsigned char>>(util::Fail(file.error()));
    // The cause is not kept: an unopenable file and an unreadable one give the same message.
    if (!data) return util::Fail(util::coded(util::Code::Firmware, "Factory firmware file missing: {}", row.Name));
    // The extra byte in the read limit is what catches a long file: with a Size of 4096, a
    // 5000-byte file yields 4097 bytes and fails here, and a 4000-byte file fails the same test.
    if (static_cast<int64_t>(data->size()) != row.Size || firmware::Sha256Hex(*data) != row.SHA256) {
      return util::Fail(util::coded(util::Code::Firmware, "Factory firmware failed its check: {}", row.Name));
    }
    segments.push_back(esp::Segment{.Offset = row.Offset, .Data = std::move(*data)});
  }
  return segments;
}

restoreJob restoreJob::make(const Runner& runner, const util::Context& ctx, const Request& request,
                            const Emit& emit, std::shared_ptr<StopSignal> stop) {
  restoreJob job;
  // Any kind other than Backup, None included, runs as a restore.
  job.kind = request.Kind == JobKind::Backup ? JobKind::Backup : JobKind::Restore;
  job.firmwareDir = request.FirmwareDir;
  job.backupRoot = request.BackupDir;
  job.fullBackup = request.FullBackup;
  // Without a listener events go nowhere; every step can then emit unconditionally.
  job.emit = emit ? emit : Emit([](const Event&) {});
  // A null stop keeps the frame's own stop signal.
  if (stop) job.stop = std::move(stop);
  job.ctx = ctx;
  job.port = request.Port;
  job.connect = runner.connector();
  // The runner is captured by copy; it keeps no state, so the copy lists ports as the original
  // would.
  job.candidates = [runner] { return runner.list(); };
  job.capture = [](const Candidate& c) { return quickBootloaderReset(c); };
  job.hints = problemPortHints;
  // waitTimeout() has already turned a zero or negative setting into 150 s.
  job.timeout = std::chrono::duration_cast<Clock::duration>(runner.waitTimeout());
  job.interval = std::chrono::milliseconds(15);
  return job;
}

util::Status restoreJob::execute() {
  // A failed run returns here, so the complete event is emitted only on success.
  auto result = TRY(run());
  emit(Event{.Type = EventType::Complete,
             .MAC = result.MAC,
             .Session = result.Session,
             .File = result.File,
             .CardID = result.CardID,
             .Restarted = result.Restarted});
  return {};
}

util::Result<restoreResult> restoreJob::run() {
  // The backup root is made before the log, so a failure here is reported as Code::Backup with no
  // log written.
  if (auto st = platform::MakeFolders(backupRoot); !st) return util::Fail(util::coded(util::Code::Backup, "{}", st.error()));
  logPath = (std::filesystem::path(backupRoot) / "last-connection.log").string();
  (void)writeLog(logPath, std::string());  // log
  stage(Stage::Preparing);

  std::vector<esp::Segment> segments;
  // A backup never loads the factory set; segments stays empty and only the restore body takes it.
  if (kind == JobKind::Restore) {
    log("Factory firmware {}", factory::SetName);
    segments = TRY(loadFactory(firmwareDir));
    log("Factory firmware size, SHA-256 and cardid layout checked");
  } else {
    log("Firmware backup (read only; nothing is written to the device)");
  }

  std::unique_ptr<Device> connected;
  // A named port is opened directly with the default reset and up to 10 attempts; without one the
  // job searches for the gadget.
  if (!port.empty()) {
    stage(Stage::Connecting);
    connected = TRY(open(port, ConnectMode::DefaultReset, 10));
  } else {
    connected = TRY(autoConnect());
  }
  WatchedDevice dev(std::move(connected));
  // The device is put under the context's watch only when a context was given.
  if (ctx) TRY(dev.Watch(*ctx));
  if (kind == JobKind::Backup) return flashBackup(*this, *dev);
  return factoryRestore(*this, *dev, segments, fullBackup);
}

util::Status Runner::Restore(const util::Context& ctx, const Request& request, const Emit& emit,
                             std::shared_ptr<StopSignal> stop) const {
  // The job is built fresh for each call and lives only for this call.
  return restoreJob::make(*this, ctx, request, emit, std::move(stop)).execute();
}

}  // namespace device
