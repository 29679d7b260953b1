#include "syncer/avatar_cache.h"

#include "platform/beneath.h"
#include "syncer/assets.h"
#include "syncer/meta.h"
#include "util/format.h"
#include "util/path.h"

namespace syncer {

void avatarRegistry::attempt::complete() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void avatarRegistry::attempt::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

std::pair<std::shared_ptr<avatarRegistry::attempt>, bool> avatarRegistry::join(const std::string& dst) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(dst);
  if (inserted) it->second = std::make_shared<attempt>();
  return {it->second, inserted};
}

void avatarRegistry::drop(const std::string& dst, const std::shared_ptr<attempt>& a) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(dst); it != entries_.end() && it->second == a) entries_.erase(it);
}

bool avatarRegistry::contains(const std::string& dst) const {
  std::lock_guard lock(mu_);
  return entries_.contains(dst);
}

std::string AvatarCache::Ensure(const util::Context& ctx, const library::Library& lib, const std::string& avatarURL,
                                const std::function<bool()>& haveRoom) {
  auto path = urlPath(avatarURL);
  if (!path || lib.Root.empty()) return {};
  // The file keeps the name's letter case; the rule is checked on its lower-case form. A name
  // the server does not serve as a picture would be recorded and asked for, but never shown.
  std::string name = baseName(*path);
  if (!library::ValidSlug(util::Lower(name)) || !library::IsPictureName(name)) return {};
  const std::string dst = lib.AvatarPath(name);
  const std::string ref = library::AvatarRef(name);
  // Through no link below the root: a link planted at the name counts as no avatar.
  auto present = [&] { return platform::RegularFileSizeBeneath(lib.Root, ref) > 0; };

  auto [entry, owner] = registry_.join(dst);
  if (owner) {
    // Completed on every way out, so no waiter is left hanging.
    struct completer {
      avatarRegistry::attempt& a;
      ~completer() { a.complete(); }
    } done{*entry};
    if (!present() && (!haveRoom || haveRoom())) {
      // Optional: a play without its avatar is still shown.
      (void)fetcher_.DownloadRetried(ctx, true, avatarURL, lib, kAvatarLimit, {}, ref);
    }
  } else {
    entry->wait();
  }
  if (present()) return ref;
  registry_.drop(dst, entry);
  return {};
}

}  // namespace syncer
