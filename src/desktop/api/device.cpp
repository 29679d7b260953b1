// The device endpoints: the serial ports, the flash, factory restore and full-flash backup jobs,
// and the backup folder they write into.
#include <chrono>

#include "desktop/api/folder_text.h"
#include "desktop/api/handlers.h"
#include "desktop/api/refuse.h"
#include "desktop/api/reply.h"
#include "desktop/catalog_cache.h"
#include "device/runner/json.h"
#include "device/runner/stage.h"
#include "factory/factory.h"
#include "platform/fs.h"
#include "syncer/firmware_rules.h"
#include "util/path.h"

namespace desktop {

namespace {

constexpr auto kPortsLimit = std::chrono::seconds(20);
constexpr int kFlashBaud = 460800;
constexpr std::string_view kFactoryFolder = "factory-firmware";

// Creates the backup folder a job writes into, then starts the job.
util::Status startRestoreJob(Services& s, flasher::RestoreRequest job) {
  if (auto made = platform::MakeFolders(job.BackupDir, 0755); !made) return util::Fail(refuse(util::Code::BackupDir, made.error()));
  if (auto started = s.Flash.StartRestore(std::move(job)); !started) return util::Fail(refuse(util::Code::Busy, started.error()));
  return {};
}

util::Status setBackupDir(Services& s, const std::string& dirText) {
  if (s.Flash.Active()) return util::Fail(refuse(util::Code::Busy, "a device job is running"));
  std::string dir = TRY(AbsoluteFolder(dirText));
  // The default itself is stored as "", so the setting follows the default.
  if (std::string def = settings::DefaultBackupDir(); !def.empty() && dir == util::CleanPath(def)) dir.clear();
  return s.Settings.Update([&](settings::Settings& st) { st.BackupDir = dir; }).Status;
}

}  // namespace

util::Status getPorts(Services& s, Response& res) {
  auto list = s.Worker.Ports(util::Context::Background().WithTimeout(kPortsLimit));
  if (!list) return util::Fail(refuse(util::Code::Worker, list.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : *list) out.push_back(p);
  reply(res, 200, out);
  return {};
}

util::Status startFlash(Services& s, const apiRequest& r, nlohmann::ordered_json&) {
  // A catalog sync may go on beside a flash; a move takes the firmware file away.
  if (auto job = s.Sync.Snapshot(); job.Running && job.Kind == syncer::JobKind::Move) {
    return util::Fail(refuse(util::Code::Busy, "library is being moved"));
  }
  // One copy of the settings: the play, its firmware and the backup folder all belong to the
  // same library, whatever switch comes meanwhile.
  const settings::Settings current = s.Settings.Get();
  if (auto entry = s.Catalog.Play(current.LibraryDir, r.Slug); !entry) {
    // Still being read: the page asks again shortly.
    if (entry.error().Is(ErrStillReading)) return util::Fail(entry.error());
    return util::Fail(refuse(util::Code::NotFound, entry.error()));
  }
  const library::Library lib{current.LibraryDir};
  auto local = syncer::LocalFirmware(lib.Root, r.Slug);
  if (!local) return util::Fail(refuse(util::Code::NotReady, "firmware not downloaded"));
  if (r.Port.empty()) return util::Fail(refuse(util::Code::Port, "choose a serial port"));
  flasher::Job job{
      .Slug = r.Slug,
      .Port = r.Port,
      .Library = lib.Root,
      .SHA256 = local->SHA256,
      .Size = local->Size,
      .Baud = kFlashBaud,
      .BackupDir = current.Backups(),
  };
  if (auto started = s.Flash.Start(std::move(job)); !started) return util::Fail(refuse(util::Code::Busy, started.error()));
  return {};
}

util::Status resetFlash(Services& s, const apiRequest&, nlohmann::ordered_json&) {
  s.Flash.Reset();
  return {};
}

util::Status startRestore(Services& s, const apiRequest& r, nlohmann::ordered_json&) {
  if (s.StateDir.empty()) return util::Fail(refuse(util::Code::Firmware, "no folder for the factory firmware"));
  auto folder = factory::Extract(util::JoinPath({s.StateDir, kFactoryFolder}));
  if (!folder) return util::Fail(refuse(util::Code::Firmware, folder.error()));
  return startRestoreJob(s, {
                                .FirmwareDir = *folder,
                                .BackupDir = s.Settings.Get().Backups(),
                                .FullBackup = r.FullBackup.value_or(true),
                                .Kind = device::JobKind::Restore,
                            });
}

util::Status cancelRestore(Services& s, const apiRequest&, nlohmann::ordered_json&) {
  if (s.Flash.Cancel()) return {};
  // A backup refuses once it reads the flash; the answer names the job that runs on.
  const bool backup = s.Flash.Snapshot().Kind == device::JobKind::Backup;
  return util::Fail(refuse(util::Code::NotCancellable,
                           backup ? "the backup can no longer be stopped" : "the restore can no longer be stopped"));
}

util::Status startBackup(Services& s, const apiRequest&, nlohmann::ordered_json&) {
  return startRestoreJob(s, {.BackupDir = s.Settings.Get().Backups(), .Kind = device::JobKind::Backup});
}

util::Status chooseBackup(Services& s, const apiRequest&, nlohmann::ordered_json&) {
  if (!s.Hooks.ChooseDir) return util::Fail(refuse(util::Code::NoPicker, "native folder picker unavailable"));
  auto dir = TRY(s.Hooks.ChooseDir("选择备份目录 / Choose backup folder", s.Settings.Get().Backups()));
  if (dir.empty()) return {};  // cancelled: nothing changes
  return setBackupDir(s, dir);
}

util::Status setBackup(Services& s, const apiRequest& r, nlohmann::ordered_json&) { return setBackupDir(s, r.Dir); }

}  // namespace desktop
