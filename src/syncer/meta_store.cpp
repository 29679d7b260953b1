#include "syncer/meta_store.h"

#include <string>

#include "settings/atomic.h"

namespace syncer {

util::Status MetaStore::Update(const library::Library& lib, std::string_view slug,
                               std::optional<std::string_view> remote,
                               const std::function<void(localState&)>& change) {
  std::lock_guard lock(mu_);
  metaFile m = readMeta(lib, slug).value_or(metaFile{});
  if (remote) m.Remote = std::string(*remote);
  change(m.Local);
  m.Local.SyncedAt = util::Time::Now();
  return settings::WriteJSONAtomic(lib.MetaPath(slug), settings::EncodedJSON{encodeMeta(m)});
}

}  // namespace syncer
