// The host endpoints: the interface language, the serial driver, showing a folder in the file
// manager and opening a play's page in the browser.
#include <fcntl.h>
#include <fmt/format.h>

#include "desktop/api/handlers.h"
#include "desktop/api/refuse.h"
#include "desktop/catalog_cache.h"
#include "library/library.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "syncer/site/client.h"

namespace desktop {

namespace {

// The folder a reveal shows.
util::Result<std::string> revealedFolder(Services& s, const apiRequest& r) {
  switch (r.Target) {
    case RevealTarget::Backup: {
      std::string dir = s.Settings.Get().Backups();
      TRY(platform::MakeFolders(dir, 0755));
      return dir;
    }
    case RevealTarget::RestoreSession: {
      std::string session = s.Flash.Snapshot().Session;
      if (session.empty()) return util::Fail(util::Error::New("no restore backup yet"));
      return session;
    }
    case RevealTarget::Play:
    case RevealTarget::Library:
      break;
  }
  library::Library lib = s.Library();
  if (lib.Root.empty()) return util::Fail(util::Error::New("no library"));
  if (r.Target != RevealTarget::Play) return lib.Root;
  if (!library::ValidSlug(r.Slug)) return util::Fail(util::Error::New("invalid play"));
  // The file manager opens whatever it is handed, a script or a launcher too: only a folder of
  // the play's own, reached through no link and of this account's, is shown.
  if (auto folder = platform::OpenBeneath(lib.Root, library::PlayRef(r.Slug), O_RDONLY | O_DIRECTORY); !folder) {
    platform::LogRefusal(fmt::format("the folder of play {}", r.Slug), folder.error());
    return util::Fail(refuse(util::Code::NotFound, "no folder for this play"));
  }
  return lib.PlayDir(r.Slug);
}

}  // namespace

util::Status setLanguage(Services& s, const apiRequest& r, nlohmann::ordered_json&) {
  return s.Settings.Update([&](settings::Settings& st) { st.Language = r.Language; }).Status;
}

util::Status installDriver(Services& s, const apiRequest&, nlohmann::ordered_json&) {
  if (!s.Hooks.InstallDriver) return util::Fail(refuse(util::Code::Driver, "this edition does not install drivers"));
  if (auto st = s.Hooks.InstallDriver(); !st) return util::Fail(refuse(util::Code::Driver, st.error()));
  return {};
}

util::Status reveal(Services& s, const apiRequest& r, nlohmann::ordered_json&) {
  if (!s.Hooks.Reveal) return util::Fail(util::Error::New("not available"));
  return s.Hooks.Reveal(TRY(revealedFolder(s, r)));
}

util::Status openWeb(Services& s, const apiRequest& r, nlohmann::ordered_json&) {
  if (!s.Hooks.OpenURL) return util::Fail(util::Error::New("not available"));
  auto entry = TRY(s.Catalog.Play(s.Settings.Get().LibraryDir, r.Slug));
  return s.Hooks.OpenURL(fmt::format("{}/vovud/{}/", s.Sync.Client->Origin(), entry->ID));
}

}  // namespace desktop
