/*
 * Derives default folders from HomeDir; each gives "" when the home folder cannot be found.
 */
#include <filesystem>

#include "platform/user_dirs.h"
#include "settings/settings.h"
#include "util/path.h"

namespace settings {

std::string DefaultBackupDir() {
  auto home = platform::HomeDir();
  if (!home) return "";
  std::string documents = util::JoinPath({*home, "Documents"});
  std::error_code ec;
  // A failed check sets ec and counts as no folder: with /home/a/Documents missing, the backup
  // folder lands in /home/a.
  const std::string& base = std::filesystem::is_directory(documents, ec) ? documents : *home;
  return util::JoinPath({base, "Tallowick恢复出厂备份"});
}

std::string DefaultLibraryDir() {
  auto home = platform::HomeDir();
  if (!home) return "";
  return util::JoinPath({*home, "Documents", "Ovelio Vezed"});
}

std::string Settings::Backups() const { return BackupDir.empty() ? DefaultBackupDir() : BackupDir; }

}  // namespace settings
