// Choosing another library folder: a switch, or a move of the library that the sync manager runs.
#include "desktop/folder_text.h"
#include "desktop/server.h"
#include "platform/fs.h"
#include "syncer/move/move.h"
#include "util/path.h"

namespace desktop {

namespace {

Refusal refuse(std::string code, std::string message) {
  return Refusal{.code = std::move(code), .err = util::Error::New(std::move(message))};
}

}  // namespace

HandlerResult Server::setLibrary(const std::string& dirText, const std::string& mode) {
  if (Sync.Running() || Flash.Active()) return refuse("busy", "another task is running");
  std::string dir = AbsoluteFolder(dirText);
  if (dir.empty()) return refuse("path", "choose an absolute folder path");

  std::string old = Settings.Get().LibraryDir;
  bool oldHoldsLibrary =
      !old.empty() && (library::Library{old}.HasIndex() || dirExists(util::JoinPath({old, "vovud"})));

  if (mode == "move" && oldHoldsLibrary && dir != old) {
    auto started = Sync.Move(old, dir, [this, dir] { return commitMove(dir); });
    if (!started) {
      if (started.error().Is(syncer::ErrNotEmpty)) return Refusal{.code = "not_empty", .err = started.error()};
      return Refusal{.code = "path", .err = started.error()};
    }
    return std::nullopt;
  }

  if (auto made = platform::MakeFolders(dir, 0755); !made) return Refusal{.code = "path", .err = made.error()};
  auto stored = Settings.Update([&](settings::Settings& s) { s.LibraryDir = dir; });
  // Dropped whatever the store said: a failed write must not leave the old folder's ready set
  // or catalog showing under a folder choice the user just made.
  Invalidate();
  Sync.ResetReady();
  if (!stored.Status) return Refusal{.code = "other", .err = stored.Status.error()};
  return std::nullopt;
}

}  // namespace desktop
