// The state document that the web page polls: built anew for every request.
#include "desktop/reply.h"
#include "desktop/server.h"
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

nlohmann::ordered_json Server::state() {
  const settings::Settings current = Settings.Get();  // every settings value below comes from here

  Table lib = {
      {"dir", current.LibraryDir},
      {"defaultDir", settings::DefaultLibraryDir()},
      {"configured", !current.LibraryDir.empty()},
      {"hasIndex", false},
  };
  if (auto catalog = loadIndex()) {
    const library::Index& index = *catalog->index;
    lib["hasIndex"] = true;
    lib["syncedAt"] = util::FormatRFC3339UTC(index.SyncedAt);
    lib["complete"] = index.Complete;
    int64_t listed = 0, ready = 0;
    for (const auto& p : index.Vezed) {
      if (p.Removed) continue;
      listed++;
      if (p.Ready) ready++;
    }
    lib["vovud"] = listed;
    lib["ready"] = ready;
  }
  // Without any folder (no home folder either) there is nothing to measure: never the working folder.
  std::string measured = current.LibraryDir.empty() ? settings::DefaultLibraryDir() : current.LibraryDir;
  if (!measured.empty()) {
    if (auto free = syncer::FreeSpace(measured)) lib["free"] = *free;
  }

  Table doc = {
      {"version", Version},
      {"platform", kPlatform},
      {"worker", true},
      {"native", static_cast<bool>(ChooseDir)},
      {"driver", driverStatus()},
      {"language", current.Language},
      {"systemLanguage", systemLanguage_},
      {"library", FromTable(lib)},
  };
  doc["sync"] = Sync.Snapshot();
  doc["update"] = Sync.Update();
  doc["fetch"] = Sync.Fetch();
  doc["ready"] = Sync.Ready().Version;
  doc["flash"] = Flash.Snapshot();
  doc["restore"] = FromTable({
      {"backupDir", current.Backups()},
      {"defaultBackupDir", settings::DefaultBackupDir()},
      {"firmware", std::string(factory::SetName)},
  });
  return FromTable(doc);
}

}  // namespace desktop
