#pragma once
// The authors' avatars of the library, shared by many plays: the first worker that asks for an
// avatar file downloads it, every other one waits for that attempt and then looks at the file.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "library/library.h"
#include "syncer/fetcher.h"
#include "util/context.h"

namespace syncer {

class avatarRegistry {
 public:
  // One attempt at storing an avatar file; completed once by its owner.
  class attempt {
   public:
    void complete();
    // Blocks until the owner has completed it; cancellation does not end the wait (the owner's
    // downloads watch the context).
    void wait();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
  };

  // The attempt for the avatar file at dst, and true when this call registered it and so owns
  // it.
  std::pair<std::shared_ptr<attempt>, bool> join(const std::string& dst);
  // Forgets a failed attempt so that a later play tries again; an entry that a newer owner
  // registered meanwhile stays.
  void drop(const std::string& dst, const std::shared_ptr<attempt>& a);
  bool contains(const std::string& dst) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<attempt>> entries_;
};

class AvatarCache {
 public:
  explicit AvatarCache(const Fetcher& fetcher) : fetcher_(fetcher) {}

  // "avatars/<name>" once the avatar of that address is in the library, else "" (a play is
  // shown without it); a name the server would not serve as a picture gives "" at once.
  // Downloaded once per process and file, only when haveRoom (if given) says so; a failed
  // attempt is tried again by a later play.
  std::string Ensure(const util::Context& ctx, const library::Library& lib, const std::string& avatarURL,
                     const std::function<bool()>& haveRoom = {});
  // Whether an attempt at the avatar file at dst is registered.
  bool Registered(const std::string& dst) const { return registry_.contains(dst); }

 private:
  const Fetcher& fetcher_;
  avatarRegistry registry_;
};

}  // namespace syncer
