#include "syncer/catalog_step.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/walk_step.h"
#include "syncer/assets.h"
#include "syncer/meta.h"
#include "util/format.h"

namespace syncer {

namespace {

// Deletes a stale picture: only a name of the forms the program records, only a regular file,
// and only reached through real folders of this account below the play's folder (links are not
// followed), so a hand-edited metadata file can never make it delete anything else.
void removeStaleAsset(const platform::Folder& dir, const std::string& name) {
  if (!isAssetName(name)) return;
  std::string base = name;
  std::optional<platform::Fd> gallery;
  if (auto slash = name.find('/'); slash != std::string::npos) {
    auto folder = platform::OpenChildFolder(dir.fd.Get(), name.substr(0, slash));
    if (!folder || !platform::RequireOwn(folder->Get(), "open", dir.PathOf(name.substr(0, slash)))) return;
    gallery.emplace(std::move(*folder));
    base = name.substr(slash + 1);
  }
  int at = gallery ? gallery->Get() : dir.fd.Get();
  struct stat st {};
  if (::fstatat(at, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  ::unlinkat(at, base.c_str(), 0);  // errors ignored: the name is no longer recorded either way
}

// The folders inside a play's folder that its pictures go to (the gallery).
std::set<std::string> pictureFolders(const std::map<std::string, std::string>& wanted) {
  std::set<std::string> out;
  for (const auto& [name, url] : wanted) {
    if (auto slash = name.rfind('/'); slash != std::string::npos) out.insert(name.substr(0, slash));
  }
  return out;
}

}  // namespace

util::Status CatalogStep::Run(const util::Context& ctx, const library::Library& lib, const remotePlay& play,
                              const RoomCheck& room) const {
  if (lib.Root.empty()) return util::Fail(util::Error::New("no library folder"));
  if (!library::ValidSlug(play.Slug)) return util::Fail(util::Errorf("invalid play slug {}", util::Quote(play.Slug)));
  // Made and entered through no link below the root: a link planted at the play's folder, or at
  // a folder inside it, fails the step before anything is written.
  const platform::Folder dir = TRY(platform::MakeFoldersBeneath(lib.Root, library::PlayRef(play.Slug), 0755));
  const auto wanted = wantedAssets(play);
  for (const auto& folder : pictureFolders(wanted)) TRY(platform::MakeFoldersAt(dir, folder, 0755));

  std::map<std::string, std::string> recorded;
  if (auto record = readMeta(lib, play.Slug)) recorded = std::move(record->Local.Assets);
  std::map<std::string, std::string> kept;
  // Only downloads ask for room: a library already in place is kept also on a full volume.
  std::optional<util::Error> noRoom;
  auto haveRoom = [&] {
    if (!room || noRoom) return !noRoom;
    if (auto st = room(); !st) noRoom = std::move(st).error();
    return !noRoom;
  };
  for (const auto& [name, url] : wanted) {
    if (auto err = ctx.Err()) return util::Fail(std::move(*err));
    const std::string path = library::PlayRef(play.Slug, name);
    if (auto it = recorded.find(name);
        it != recorded.end() && it->second == url && platform::RegularFileSizeBeneath(lib.Root, path) > 0) {
      kept[name] = url;
      continue;
    }
    if (!haveRoom()) return util::Fail(*noRoom);
    auto st = fetcher_.DownloadRetried(ctx, true, url, lib, kPictureLimit, {}, path);
    // A picture that cannot be had is left out: not recorded, an older file at path stays.
    if (st) kept[name] = url;
  }
  // A cancellation during the last picture must not record it as missing either.
  if (auto err = ctx.Err()) return util::Fail(std::move(*err));

  for (const auto& [name, url] : recorded) {
    if (!wanted.contains(name)) removeStaleAsset(dir, name);
  }

  std::string avatar;
  if (play.AuthorProfile && !play.AuthorProfile->AvatarURL.empty()) {
    avatar = avatars_.Ensure(ctx, lib, play.AuthorProfile->AvatarURL, haveRoom);
  }
  if (noRoom) return util::Fail(*noRoom);
  // An avatar cut short by the cancellation would otherwise replace the recorded one with none.
  if (auto err = ctx.Err()) return util::Fail(std::move(*err));

  std::optional<std::string_view> remote;
  if (!play.raw.empty()) remote = play.raw;
  return meta_.Update(lib, play.Slug, remote, [&](localState& l) {
    l.Assets = std::move(kept);
    l.Avatar = avatar;
    if (play.Firmware && !l.SHA256.empty() && util::EqualFold(l.SHA256, play.Firmware->SHA256)) {
      l.RevisionID = play.RevisionID;
    }
  });
}

}  // namespace syncer
