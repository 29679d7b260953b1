#pragma once
// The catalog cache: the library index of the configured folder, parsed and as JSON text, loaded
// once per index write rather than once per request. Loads run on threads of the cache's own,
// outside its lock, and no request waits for one: a reload of a large catalog holds up no thread
// that serves connections. A load that an invalidation made stale holds up no later one: a read
// that hangs (a stalled network mount) holds up only itself. A read that failed is not made
// again while the index file stays as it was.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "desktop/index_identity.h"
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

// What the state document shows of a folder's index.
struct CatalogView {
  // The cached index's figures; while the folder's index is read again, those of the last index
  // read from it; else none.
  std::optional<CatalogFigures> figures;
  // The folder's index is being read, or is about to be: until that read ends an empty folder
  // and a library look alike. Not while only looking whether an index whose read failed changed.
  bool loading = false;
};

// Reads a library's index; Library::LoadIndex unless a test holds it.
using IndexReader = std::function<util::Result<library::Index>(const library::Library&)>;

// The answer to a request for the index while it is being read (coded util::Code::Loading): the
// asker tries again shortly.
inline constexpr util::Sentinel ErrStillReading{"the library is still being read"};

class CatalogCache {
 public:
  // Each load reads the folder configured in the store when it begins.
  explicit CatalogCache(settings::Store& store, IndexReader read = {});
  // Lets the loads under way end, stale ones too, and gives whoever waits for a load not yet
  // begun an error. A read that hangs holds it up: the program itself ends without it.
  ~CatalogCache();
  CatalogCache(const CatalogCache&) = delete;
  CatalogCache& operator=(const CatalogCache&) = delete;

  // The entry cached from dir, the library folder of the caller's copy of the settings. Never
  // waits for a load: while the folder's index is being read, or about to be, the error carries
  // ErrStillReading. A folder whose last read failed gives that failure again, without reading,
  // until its index file changes or it is opened again. When nothing is known of the folder, a
  // load begins (or, for a failed one, a look at whether its index file changed). No folder is
  // platform::ErrNotExist. A dir that is no longer the configured folder (a copy taken just
  // before a switch) begins no load: it is still being read, as far as the caller can tell.
  util::Result<Catalog> Get(const std::string& dir);

  // Get that waits for the load instead, for a thread that serves no connection. Only the index
  // of dir read since the last invalidation is its result; ends with util::ErrCanceled when stop
  // is asked for first, and with an error as soon as dir is no longer the configured folder.
  util::Result<Catalog> Wait(const std::string& dir, std::stop_token stop);

  // What the state shows of dir's index. Never waits: when nothing is known of the folder and
  // loadWhenUnknown holds, it has a load begin as Get does, and a later request finds its
  // figures. A dir that is no longer the configured folder begins no load, and shows as being
  // read unless it is cached or its read failed.
  CatalogView View(const std::string& dir, bool loadWhenUnknown);

  // Drops the entry and what is remembered of failed reads, and has the configured folder's
  // index loaded again, off the caller's thread: a library switch, made on a thread that serves
  // other connections too, returns at once. A load that began before it is never cached.
  void Invalidate();

  // The user chose dir, the folder already configured, again: its index is read anew (a failed
  // read too), unless a read of it is already under way or about to begin.
  void Reopen(const std::string& dir);

  // Invalidate, and waits for that load (or one that came after it) to end: for a job thread
  // that wrote the index or moved the library, so that its next phase shows with the index.
  void Reload();

  // The play's entry in the index cached from dir, removed plays included; it shares the
  // index's ownership, so it stays valid after an invalidation. "invalid play" for a slug that
  // breaks the slug rule, Get's error, or "play not found".
  util::Result<std::shared_ptr<const library::Play>> Play(const std::string& dir, const std::string& slug);

  // How many indexes were loaded and encoded since start: one per index write while the page
  // polls, never one per request. For diagnostics and the benchmarks.
  uint64_t Encodes() const { return encodes_.load(std::memory_order_relaxed); }

  // How many loader threads run now, those of stale loads included. For the tests, which change
  // an index file only while nothing looks at it.
  size_t LoadsUnderWay();

 private:
  // A load: made after how many invalidations, of which folder (known once it begins), and its
  // result once settled. Guarded by mu_.
  struct loading {
    uint64_t generation = 0;
    bool begun = false;  // dir is known
    std::string dir;
    bool reading = false;  // it reads the index file (not only looks whether it changed)
    bool settled = false;
    util::Result<Catalog> result = util::Fail(util::Error::New("the catalog load ended without a result"));
  };
  using Load = std::shared_ptr<loading>;
  // A read that failed, and the index file it failed on.
  struct failure {
    IndexIdentity identity;
    util::Error error;
  };
  class settling;
  // A thread that runs loads; it ends once no load is left for it.
  struct loaderThread {
    std::jthread thread;
    bool ended = false;  // guarded by mu_
  };

  // Whether dir is the folder configured now. Without mu_ held: it takes the store's lock.
  bool configured(const std::string& dir) const;
  // The load of dir queued or under way since the last invalidation, or null. With mu_ held.
  Load pending(const std::string& dir) const;
  // Whether the load will read dir's index rather than look whether its failed one changed.
  // With mu_ held.
  bool reads(const loading& load, const std::string& dir) const;
  // The next load, of the folder configured when it begins; one already waiting to begin is
  // shared. With mu_ held.
  Load next(std::unique_lock<std::mutex>& lock);
  // Has the load run on a loader thread of its own; when the system refuses the thread, the
  // caller runs it itself. With mu_ held.
  void begin(Load load, std::unique_lock<std::mutex>& lock);
  // The load under way or queued for dir, else the next one. With mu_ held.
  Load pendingOrNext(const std::string& dir, std::unique_lock<std::mutex>& lock);
  // Drops the entry and the failures remembered, counts an invalidation and has the next load
  // begin. With mu_ held.
  Load drop(std::unique_lock<std::mutex>& lock);
  // A loader thread: the load it was started for, then the one waiting for it to end, if any.
  void serve(loaderThread& self, Load load);
  // Runs one load outside the lock, caches it unless an invalidation came meanwhile, and
  // settles it on every path.
  void run(const Load& load);
  // run, with a fault logged rather than thrown.
  void runGuarded(const Load& load);
  util::Result<Catalog> readAndEncode(const std::string& dir);

  settings::Store& store_;
  const IndexReader read_;
  // Guards the fields below; never held while an index is read or encoded.
  std::mutex mu_;
  std::condition_variable_any settled_;  // a load was settled, or an invalidation came
  Catalog cache_;
  std::string dir_;          // the library folder the entry came from
  uint64_t generation_ = 0;  // invalidations so far
  // The load under way (or whose thread is starting) for the last invalidation: begun after it,
  // or not begun before it. The stale ones are known only to their threads.
  Load running_;
  Load waiting_;  // the load that begins once running_ ends
  bool closing_ = false;     // no load begins any more
  // Entries dropped by an invalidation: freed by the next load, on the loader's thread, since
  // freeing a large index takes a while too.
  std::vector<Catalog> retired_;
  // The figures of the last index loaded from each folder, kept across invalidations until the
  // folder's next load ends (and dropped when that one fails): the state answers from them
  // meanwhile.
  std::map<std::string, CatalogFigures> last_;
  // Folders whose last read failed, until an invalidation: not read again while their index
  // file stays as it was.
  std::map<std::string, failure> failed_;
  std::atomic<uint64_t> encodes_{0};
  // Loads run here, on no thread that serves a connection: at most the stale loads still under
  // way and one more.
  std::list<loaderThread> loaders_;
};

}  // namespace desktop
