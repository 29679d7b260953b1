// Starting the factory restore and the full-flash backup.
#include "desktop/server.h"
#include "factory/factory.h"
#include "platform/fs.h"
#include "util/path.h"

namespace desktop {

namespace {

// The subfolder of StateDir that startRestore hands to factory::Extract; the folder Extract
// returns, not this path, becomes the request's firmware folder.
constexpr std::string_view kFactoryFolder = "factory-firmware";

Refusal refuse(std::string code, std::string message) {
  return Refusal{.code = std::move(code), .err = util::Error::New(std::move(message))};
}

}  // namespace

// Runs three steps in order: extract the factory firmware, create the backup folder, start the
// job. A failure at any step returns a refusal with that step's code ("firmware", "backup_dir",
// "busy") and skips the later steps. A returned nullopt means Flash took the job.
HandlerResult Server::startRestore(bool fullBackup) {
  if (StateDir.empty()) return refuse("firmware", "no folder for the factory firmware");
  auto folder = factory::Extract(util::JoinPath({StateDir, kFactoryFolder}));
  if (!folder) return Refusal{.code = "firmware", .err = folder.error()};
  flasher::RestoreRequest job{
      .FirmwareDir = *folder,
      .BackupDir = Settings.Get().Backups(),
      .FullBackup = fullBackup,
      .Kind = device::JobKind::Restore,
  };
  if (auto made = platform::MakeFolders(job.BackupDir, 0755); !made) {
    return Refusal{.code = "backup_dir", .err = made.error()};
  }
  if (auto started = Flash.StartRestore(std::move(job)); !started) {
    return Refusal{.code = "busy", .err = started.error()};
  }
  return std::nullopt;
}

// Follows startRestore without the firmware step. The request carries only the backup folder and
// the Backup kind, and its other fields keep their defaults.
HandlerResult Server::startBackup() {
  flasher::RestoreRequest job{.BackupDir = Settings.Get().Backups(), .Kind = device::JobKind::Backup};
  if (auto made = platform::MakeFolders(job.BackupDir, 0755); !made) {
    return Refusal{.code = "backup_dir", .err = made.error()};
  }
  if (auto started = Flash.StartRestore(std::move(job)); !started) {
    return Refusal{.code = "busy", .err = started.error()};
  }
  return std::nullopt;
}

}  // namespace desktop
