// The state document that the web page polls: built anew for every request.
#include "desktop/api/handlers.h"
#include "desktop/api/reply.h"
#include "desktop/catalog_cache.h"
#include "factory/factory.h"
#include "flasher/state.h"
#include "syncer/free_space.h"
#include "syncer/state.h"
#include "util/time.h"

namespace desktop {

namespace {

#ifdef __APPLE__
constexpr const char* kPlatform = "darwin";
#else
constexpr const char* kPlatform = "linux";
#endif

}  // namespace

util::Status getState(Services& s, Response& res) {
  const settings::Settings current = s.Settings.Get();  // every settings value below comes from here

  Table lib = {
      {"dir", current.LibraryDir},
      {"defaultDir", settings::DefaultLibraryDir()},
      {"configured", !current.LibraryDir.empty()},
      {"hasIndex", false},
  };
  // From what is cached, never held up by a load of the catalog: meanwhile the last index loaded
  // from the folder answers. A sync or move loads the index it writes as soon as it is written,
  // so while one runs the state never loads it first: the index then shows together with the
  // phase that follows its write.
  const syncer::State sync = s.Sync.Snapshot();
  const CatalogView view = s.Catalog.View(current.LibraryDir, !sync.Running);
  if (const auto& figures = view.figures) {
    lib["hasIndex"] = true;
    lib["syncedAt"] = util::FormatRFC3339UTC(figures->SyncedAt);
    lib["complete"] = figures->Complete;
    lib["vovud"] = figures->Listed;
    lib["ready"] = figures->Ready;
  }
  // The folder's index is being read: until then an empty folder and a library look alike, and
  // the figures, if any, are those of the index read before. The page shows the library being
  // read (or goes on showing the catalog it has of those figures) and asks again shortly.
  if (view.loading) lib["loading"] = true;
  // Without any folder (no home folder either) there is nothing to measure: never the working folder.
  std::string measured = current.LibraryDir.empty() ? settings::DefaultLibraryDir() : current.LibraryDir;
  if (!measured.empty()) {
    if (auto free = syncer::FreeSpace(measured)) lib["free"] = *free;
  }

  Table doc = {
      {"version", s.Version},
      {"platform", kPlatform},
      {"worker", true},
      {"native", static_cast<bool>(s.Hooks.ChooseDir)},
      {"driver", s.Hooks.DriverStatus ? s.Hooks.DriverStatus() : ""},
      {"language", current.Language},
      {"systemLanguage", s.SystemLanguage},
      {"library", FromTable(lib)},
  };
  doc["sync"] = sync;
  doc["update"] = s.Sync.Update();
  doc["fetch"] = s.Sync.Fetch();
  doc["ready"] = s.Sync.Ready().Version;
  doc["flash"] = s.Flash.Snapshot();
  doc["restore"] = FromTable({
      {"backupDir", current.Backups()},
      {"defaultBackupDir", settings::DefaultBackupDir()},
      {"firmware", std::string(factory::SetName)},
  });
  reply(res, 200, FromTable(doc));
  return {};
}

}  // namespace desktop
