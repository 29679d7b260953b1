#pragma once
// The catalog cache: the library index of the configured folder, parsed and as JSON text, loaded
// once per index write rather than once per request. Loads run on a thread of the cache's own,
// outside its lock: a reload of a large catalog holds up no request that what is cached can
// answer, and no thread that serves connections.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
  // Lets the load under way end, and gives whoever waits for a load not yet begun an error.
  ~CatalogCache();
  CatalogCache(const CatalogCache&) = delete;
  CatalogCache& operator=(const CatalogCache&) = delete;

  // The cached entry when it was loaded from the configured folder; else the result of a load
  // of that folder under way since the last invalidation, or of the next load, waited for.
  // Errors are returned as they come and cache nothing; no folder is platform::ErrNotExist.
  util::Result<Catalog> Load();

  // The figures of the configured folder's cached index; else those of the last index loaded
  // from that folder (while it is loaded again, say); else nothing. Never waits for a load: when
  // nothing is known of the folder's index, nobody loads it and loadWhenUnknown holds, it has
  // the next load begin, and a later request finds its figures. That way an index that was
  // missing or unreadable (a library on a disk mounted since, one that failed to load) is tried
  // again.
  // When it returns nothing, *loading (if given) tells whether a load of the folder is under way
  // or about to begin whose end may yet show an index: not so once a load of it failed, until
  // one succeeds.
  std::optional<CatalogFigures> Figures(bool loadWhenUnknown, bool* loading = nullptr);

  // Drops the entry and has the configured folder's index loaded again, off the caller's
  // thread: a library switch, made on a thread that serves other connections too, returns at
  // once. A load that began before it is never cached.
  void Invalidate();

  // Invalidate, and waits for that load (or one that came after it) to end: for a job thread
  // that wrote the index or moved the library, so that its next phase shows with the index.
  void Reload();

  // The play's entry in the cached index, removed plays included; it shares the index's
  // ownership, so it stays valid after an invalidation. "invalid play" for a slug that breaks
  // the slug rule, Load's error, or "play not found".
  util::Result<std::shared_ptr<const library::Play>> Play(const std::string& slug);

  // How many indexes were loaded and encoded since start: one per index write while the page
  // polls, never one per request. For diagnostics and the benchmarks.
  uint64_t Encodes() const { return encodes_.load(std::memory_order_relaxed); }

 private:
  using Outcome = std::shared_future<util::Result<Catalog>>;

  // A load: of which folder, begun after how many invalidations (both known once it begins),
  // and its result for those who wait for it.
  struct loading {
    std::string dir;
    uint64_t generation = 0;
    std::promise<util::Result<Catalog>> done;
    Outcome result = done.get_future().share();
  };
  class settling;

  // The next load, of the folder configured when it begins; one already waiting to begin is
  // shared. Starts the loader when it has not started; when the system refuses the thread, the
  // caller runs the load itself. Called with mu_ held.
  Outcome next(std::unique_lock<std::mutex>& lock);
  // Drops the entry, counts an invalidation and has the next load begin. With mu_ held.
  Outcome drop(std::unique_lock<std::mutex>& lock);
  // The loader thread: one load after the other, until stopped.
  void serve(std::stop_token stop);
  // Runs one load outside the lock, caches it unless an invalidation came meanwhile, and
  // settles it on every path.
  void run(const std::shared_ptr<loading>& load);
  // run, with a fault logged rather than thrown.
  void runGuarded(const std::shared_ptr<loading>& load);
  util::Result<Catalog> readAndEncode(const std::string& dir);

  settings::Store& store_;
  const IndexReader read_;
  // Guards the fields below; never held while an index is read or encoded.
  std::mutex mu_;
  std::condition_variable_any wake_;  // a load waits to begin, or the loader is to stop
  Catalog cache_;
  std::string dir_;                   // the library folder the entry came from
  uint64_t generation_ = 0;           // invalidations so far
  std::shared_ptr<loading> running_;  // the load under way
  std::shared_ptr<loading> waiting_;  // the load that begins next
  bool closing_ = false;              // no load begins any more
  // Entries dropped by an invalidation: freed by the next load, on the loader's thread, since
  // freeing a large index takes a while too.
  std::vector<Catalog> retired_;
  // The figures of the last index loaded from each folder, kept across invalidations until the
  // folder's next load ends (and dropped when that one fails): the state answers from them
  // meanwhile.
  std::map<std::string, CatalogFigures> last_;
  std::set<std::string> failed_;  // folders whose last load failed
  std::atomic<uint64_t> encodes_{0};
  // Loads run here, on no thread that serves a connection. Last: it goes first.
  std::jthread loader_;
};

}  // namespace desktop
