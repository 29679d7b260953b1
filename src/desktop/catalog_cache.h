#pragma once
// The catalog cache: the library index of the configured folder, parsed and as JSON text, loaded
// once per index write rather than once per request. Loads run outside the cache's lock: a
// reload of a large catalog holds up no request that what is cached can answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "library/index.h"
#include "library/library.h"
#include "settings/settings.h"
#include "util/error.h"
#include "util/time.h"

namespace desktop {

// What the state document shows of an index, counted once when it is loaded.
struct CatalogFigures {
  util::Time SyncedAt;
  bool Complete = false;
  int64_t Listed = 0;  // plays not marked removed
  int64_t Ready = 0;   // of those, the ready ones
};

// The cache's entry: the parsed index, never modified once cached, and its JSON text.
struct Catalog {
  std::shared_ptr<const library::Index> index;
  std::shared_ptr<const std::string> json;
  CatalogFigures figures;
};

// Reads a library's index; Library::LoadIndex unless a test holds it.
using IndexReader = std::function<util::Result<library::Index>(const library::Library&)>;

class CatalogCache {
 public:
  // Reads the library folder from the store at every use.
  explicit CatalogCache(settings::Store& store, IndexReader read = {});

  // The cached entry when it was loaded from the configured folder; else the result of a load
  // of that folder under way since the last invalidation, waited for; else the index loaded and
  // encoded now. A load is cached only when no invalidation came while it ran. Errors are
  // returned as they come and cache nothing; no folder is platform::ErrNotExist.
  util::Result<Catalog> Load();

  // The figures of the configured folder's cached index; else those of the last index loaded
  // from that folder (while it is loaded again, say); else nothing while a load of that folder is
  // under way or loadWhenUnknown is false; else those of the index loaded now, when it can be.
  // Never waits for another's load: whoever changes the index or the folder loads it
  // (Invalidate), and start-up reads it before the first request, so only an index that was
  // missing or unreadable is loaded here.
  std::optional<CatalogFigures> Figures(bool loadWhenUnknown);

  // Drops the entry and loads the index again on the calling thread: after every index write of
  // a sync, a library switch and the commit of a library move. A load that began before it is
  // never cached.
  void Invalidate();

  // The play's entry in the cached index, removed plays included; it shares the index's
  // ownership, so it stays valid after an invalidation. "invalid play" for a slug that breaks
  // the slug rule, Load's error, or "play not found".
  util::Result<std::shared_ptr<const library::Play>> Play(const std::string& slug);

  // How many indexes were loaded and encoded since start: one per index write while the page
  // polls, never one per request. For diagnostics and the benchmarks.
  uint64_t Encodes() const { return encodes_.load(std::memory_order_relaxed); }

 private:
  // A load under way: of which folder, begun after how many invalidations, and its result for
  // those who wait for it.
  struct loading {
    std::string dir;
    uint64_t generation = 0;
    std::promise<util::Result<Catalog>> done;
    std::shared_future<util::Result<Catalog>> result = done.get_future().share();
  };

  // Registers a load of dir under the lock, runs it without, and caches it unless an
  // invalidation came meanwhile.
  util::Result<Catalog> load(std::unique_lock<std::mutex>& lock, const std::string& dir);
  util::Result<Catalog> readAndEncode(const std::string& dir);

  settings::Store& store_;
  const IndexReader read_;
  // Guards the fields below; never held while an index is read or encoded.
  std::mutex mu_;
  Catalog cache_;
  std::string dir_;             // the library folder the entry came from
  uint64_t generation_ = 0;     // invalidations so far
  std::shared_ptr<loading> loading_;  // the latest load under way
  // The figures of the last index loaded from each folder, kept across invalidations until the
  // folder's next load ends (and dropped when that one fails): the state answers from them
  // meanwhile.
  std::map<std::string, CatalogFigures> last_;
  std::atomic<uint64_t> encodes_{0};
};

}  // namespace desktop
