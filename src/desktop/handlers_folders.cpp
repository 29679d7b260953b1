// Changing the library folder (a switch, or a move of the library) and the backup folder.
#include "desktop/folder_text.h"
#include "desktop/server.h"
#include "platform/fs.h"
#include "util/path.h"

namespace desktop {

namespace {

Refusal refuse(std::string code, std::string message) {
  return Refusal{.code = std::move(code), .err = util::Error::New(std::move(message))};
}

}  // namespace

// Stores dir as the library folder, then drops cached state through Invalidate and resets the
// sync's readiness. Those two run whatever the store's status was, and that status is what the
// caller gets.
util::Status Server::commitMove(const std::string& dir) {
  auto stored = Settings.Update([&](settings::Settings& s) { s.LibraryDir = dir; });
  Invalidate();
  Sync.ResetReady();
  return stored.Status;
}

// Refused while a device job runs. A folder equal to the cleaned default backup folder is stored
// as the empty string rather than as its path. A failed store is refused with code "other".
HandlerResult Server::setBackupDir(const std::string& dirText) {
  if (Flash.Active()) return refuse("busy", "a device job is running");
  std::string dir = AbsoluteFolder(dirText);
  if (dir.empty()) return refuse("path", "choose an absolute folder path");
  if (std::string def = settings::DefaultBackupDir(); !def.empty() && dir == util::CleanPath(def)) dir.clear();
  auto stored = Settings.Update([&](settings::Settings& s) { s.BackupDir = dir; });
  if (!stored.Status) return Refusal{.code = "other", .err = stored.Status.error()};
  return std::nullopt;
}

}  // namespace desktop
