// The library endpoints: the catalog, the folder's usage, choosing and changing the folder (a
// switch, or a move of the library that the sync manager runs).
#include <fcntl.h>

#include <filesystem>

#include "desktop/api/folder_text.h"
#include "desktop/api/handlers.h"
#include "desktop/api/refuse.h"
#include "desktop/api/reply.h"
#include "desktop/catalog_cache.h"
#include "library/library.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "syncer/free_space.h"
#include "syncer/move/move.h"

namespace desktop {

namespace {

// Whether the folder holds a library of the user's: its own index, or its own "vovud" reached
// through no link. What another account put there is not the user's to move.
bool holdsLibrary(const library::Library& lib) {
  if (lib.Root.empty()) return false;
  if (lib.HasIndex()) return true;
  auto plays = platform::OpenBeneath(lib.Root, library::kPlaysFolder, O_RDONLY | O_DIRECTORY);
  if (!plays) platform::LogRefusal("the plays folder", plays.error());
  return plays.has_value();
}

// Whether the folder is the state folder, lies inside it or holds it, judged on the texts and
// again with links resolved as far as the folders exist.
bool nestsWithState(const Services& s, const std::string& dir) {
  if (s.StateDir.empty()) return false;
  auto state = syncer::absolutePath(s.StateDir);
  if (!state) return false;
  auto nested = [](const std::string& a, const std::string& b) { return syncer::within(a, b) || syncer::within(b, a); };
  if (nested(dir, *state)) return true;
  std::error_code dirErr, stateErr;
  auto realDir = std::filesystem::weakly_canonical(dir, dirErr);
  auto realState = std::filesystem::weakly_canonical(*state, stateErr);
  return !dirErr && !stateErr && nested(realDir.string(), realState.string());
}

// The move's last step, once the library is in its new folder. The move's index hook, which
// follows, waits for the index to load.
util::Status commitMove(Services& s, const std::string& dir) {
  auto stored = s.Settings.Update([&](settings::Settings& st) { st.LibraryDir = dir; });
  s.Catalog.Invalidate();
  s.Sync.ResetReady();
  return stored.Status;
}

}  // namespace

util::Status getCatalog(Services& s, Response& res) {
  auto c = s.Catalog.Get(s.Settings.Get().LibraryDir);
  // Still being read: the page asks again shortly. Any other cause stays hidden: the page only
  // needs to know that there is no index.
  if (!c && c.error().Is(ErrStillReading)) return util::Fail(c.error());
  if (!c) return util::Fail(refuse(util::Code::NoIndex, "library has no index"));
  res.status = 200;
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  // The stored encoding itself, without a line feed: a copy for every poll of a large library
  // would cost a catalog's size per request in flight.
  res.stream = SharedBytes(c->json);
  return {};
}

util::Status getUsage(Services& s, Response& res) {
  library::Library lib = s.Library();
  // No library folder: nothing to count, and the working folder is never walked instead.
  library::UsageTotals totals = lib.Root.empty() ? library::UsageTotals{} : lib.Usage();
  uint64_t free = lib.Root.empty() ? 0 : syncer::FreeSpace(lib.Root).value_or(0);
  reply(res, 200, FromTable({{"bytes", totals.Bytes}, {"files", totals.Files}, {"free", free}}));
  return {};
}

util::Status chooseLibrary(Services& s, const apiRequest&, nlohmann::ordered_json& success) {
  if (!s.Hooks.ChooseDir) return util::Fail(refuse(util::Code::NoPicker, "native folder picker unavailable"));
  auto dir = TRY(s.Hooks.ChooseDir("选择玩法存储目录 / Choose library folder", s.Settings.Get().LibraryDir));
  success = FromTable({{"dir", dir}});
  return {};
}

util::Status setLibrary(Services& s, const apiRequest& r, nlohmann::ordered_json&) {
  if (s.Sync.Running() || s.Flash.Active()) return util::Fail(refuse(util::Code::Busy, "another task is running"));
  std::string dir = TRY(AbsoluteFolder(r.Dir));
  // The state folder holds the lock and the settings: a library around it or inside it would
  // carry them away with a move, and let a second program start on the same state.
  if (nestsWithState(s, dir)) {
    return util::Fail(refuse(util::Code::Path, "the library folder and the program's state folder must not contain each other"));
  }

  std::string old = s.Settings.Get().LibraryDir;
  bool oldHoldsLibrary = holdsLibrary(library::Library{old});

  if (r.Mode == LibrarySetMode::Move && oldHoldsLibrary && dir != old) {
    auto started = s.Sync.Move(old, dir, [&s, dir] { return commitMove(s, dir); });
    if (!started) {
      if (started.error().Is(syncer::ErrNotEmpty)) return util::Fail(refuse(util::Code::NotEmpty, started.error()));
      return util::Fail(refuse(util::Code::Path, started.error()));
    }
    return {};
  }

  if (auto made = platform::MakeFolders(dir, 0755); !made) return util::Fail(refuse(util::Code::Path, made.error()));
  auto stored = s.Settings.Update([&](settings::Settings& st) { st.LibraryDir = dir; });
  // Dropped whatever the store said: a failed write must not leave the old folder's ready set
  // or catalog showing under a folder choice the user just made. The new folder's index loads
  // off this thread, which serves other connections too; the folder being read already is not
  // read again from the start.
  if (dir == old) {
    s.Catalog.Reopen(dir);
  } else {
    s.Catalog.Invalidate();
  }
  s.Sync.ResetReady();
  return stored.Status;
}

}  // namespace desktop
