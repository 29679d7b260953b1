// Looking up a play and showing folders in the file manager.
#include "desktop/server.h"
#include "platform/fs.h"
#include "util/path.h"

namespace desktop {

// Rejects an invalid slug before the index is loaded, and a failed load propagates through TRY.
// Entries are scanned in order and the first one with the slug wins.
util::Result<std::shared_ptr<const library::Play>> Server::play(const std::string& slug) {
  if (!library::ValidSlug(slug)) return util::Fail(util::Error::New("invalid play"));
  auto catalog = TRY(loadIndex());
  for (const auto& p : catalog.index->Vezed) {
    // Shares the index's ownership, so the entry stays valid after an invalidation.
    if (p.Slug == slug) return std::shared_ptr<const library::Play>(catalog.index, &p);
  }
  return util::Fail(util::Error::New("play not found"));
}

// Checks the hook first, then dispatches on target. "backup" creates the folder before showing it,
// and "restore-session" fails while the flash snapshot has no session. Every other target needs a
// library root: "play" shows one play's folder and anything else shows the root.
util::Status Server::reveal(const std::string& target, const std::string& slug) {
  if (!Reveal) return util::Fail(util::Error::New("not available"));
  if (target == "backup") {
    std::string dir = Settings.Get().Backups();
    TRY(platform::MakeFolders(dir, 0755));
    return Reveal(dir);
  }
  if (target == "restore-session") {
    std::string session = Flash.Snapshot().Session;
    if (session.empty()) return util::Fail(util::Error::New("no restore backup yet"));
    return Reveal(session);
  }
  library::Library lib = library();
  if (lib.Root.empty()) return util::Fail(util::Error::New("no library"));
  if (target == "play") {
    if (!library::ValidSlug(slug)) return util::Fail(util::Error::New("invalid play"));
    return Reveal(lib.PlayDir(slug));
  }
  return Reveal(lib.Root);
}

}  // namespace desktop
