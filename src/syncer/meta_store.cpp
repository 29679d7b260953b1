#include "syncer/meta_store.h"

#include <string>

#include "platform/beneath.h"
#include "platform/fd.h"
#include "settings/atomic.h"

namespace syncer {

// Holds one play's lock; the entry goes with its last user.
class MetaStore::held {
 public:
  held(MetaStore& store, std::string key) : store_(store) {
    {
      std::lock_guard table(store_.tableMu_);
      it_ = store_.locks_.try_emplace(std::move(key)).first;
      it_->second.users++;
    }
    it_->second.mu.lock();
  }
  ~held() {
    it_->second.mu.unlock();
    std::lock_guard table(store_.tableMu_);
    if (--it_->second.users == 0) store_.locks_.erase(it_);
  }
  held(const held&) = delete;
  held& operator=(const held&) = delete;

 private:
  MetaStore& store_;
  std::map<std::string, playLock, std::less<>>::iterator it_;
};

util::Status MetaStore::Update(const library::Library& lib, std::string_view slug,
                               std::optional<std::string_view> remote,
                               const std::function<void(localState&)>& change) {
  // Keyed by the file itself, so that libraries of two roots never share a lock by accident.
  const std::string path = lib.MetaPath(slug);
  held lock(*this, path);
  // The play's folder is made and entered through no link below the root, and the file is
  // replaced inside it: nothing is written where a planted link points.
  const platform::Folder dir = TRY(platform::MakeFoldersBeneath(lib.Root, library::PlayRef(slug), 0755));
  // Every write of the file holds this lock, so a temporary of its name is one a killed process
  // left behind.
  settings::RemoveStaleTemporaries(dir, library::kMetaFile);
  metaFile m = readMeta(lib, slug).value_or(metaFile{});
  if (remote) m.Remote = std::string(*remote);
  change(m.Local);
  m.Local.SyncedAt = util::Time::Now();
  return settings::WriteJSONAtomic(dir, library::kMetaFile, settings::EncodedJSON{encodeMeta(m)});
}

}  // namespace syncer
