#include "desktop/catalog_cache.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "platform/beneath.h"
#include "platform/fd.h"
#include "util/code.h"
#include "util/coded_error.h"
#include "util/context.h"
#include "util/guard.h"
#include "util/log.h"
#include "util/start_thread.h"

namespace desktop {

namespace {

CatalogFigures figuresOf(const library::Index& index) {
  CatalogFigures f{.SyncedAt = index.SyncedAt, .Complete = index.Complete};
  for (const auto& p : index.Vezed) {
    if (p.Removed) continue;
    f.Listed++;
    if (p.Ready) f.Ready++;
  }
  return f;
}

// Given to whoever waits for a load that no longer begins.
util::Error closed() { return util::Error::New("the catalog cache is closing"); }

util::Error stillReading() {
  return util::codedWithCause(util::Code::Loading, ErrStillReading.text, ErrStillReading);
}

}  // namespace

// Ends a load on every path, a fault included: whoever waits for it gets a result, and the
// cache no longer counts it as under way. Made and ended without the cache's lock held.
class CatalogCache::settling {
 public:
  settling(CatalogCache& cache, Load load) : cache_(cache), load_(std::move(load)) {}
  ~settling() {
    std::lock_guard lock(cache_.mu_);
    if (cache_.running_ == load_) cache_.running_.reset();
    load_->result = std::move(result);
    load_->settled = true;
    cache_.settled_.notify_all();
  }
  settling(const settling&) = delete;
  settling& operator=(const settling&) = delete;

  util::Result<Catalog> result = util::Fail(util::Error::New("the catalog load ended without a result"));

 private:
  CatalogCache& cache_;
  const Load load_;
};

CatalogCache::CatalogCache(settings::Store& store, IndexReader read)
    : store_(store),
      read_(read ? std::move(read) : IndexReader([](const library::Library& lib) { return lib.LoadIndex(); })) {}

CatalogCache::~CatalogCache() {
  Load left;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    left = std::exchange(waiting_, nullptr);
  }
  // No thread is added any more; the loads under way end first.
  for (auto& loader : loaders_) loader.thread.join();
  if (left) {
    std::lock_guard lock(mu_);
    left->result = util::Fail(closed());
    left->settled = true;
    settled_.notify_all();
  }
}

bool CatalogCache::configured(const std::string& dir) const { return store_.Get().LibraryDir == dir; }

util::Result<Catalog> CatalogCache::Get(const std::string& dir) {
  const bool current = configured(dir);
  std::unique_lock lock(mu_);
  if (cache_.index && dir_ == dir) return cache_;
  if (dir.empty()) return util::Fail(platform::ErrNotExist);
  // A copy of the settings from before a switch: the caller asks again with the new folder.
  if (!current) return util::Fail(stillReading());
  const Load load = pendingOrNext(dir, lock);
  if (cache_.index && dir_ == dir) return cache_;  // loaded here, on a thread the system refused
  if (load->settled || !reads(*load, dir)) {
    if (auto f = failed_.find(dir); f != failed_.end()) return util::Fail(f->second.error);
  }
  if (load->settled && !load->result) return util::Fail(load->result.error());
  return util::Fail(stillReading());
}

util::Result<Catalog> CatalogCache::Wait(const std::string& dir, std::stop_token stop) {
  if (dir.empty()) return util::Fail(platform::ErrNotExist);
  for (;;) {
    const bool current = configured(dir);
    std::unique_lock lock(mu_);
    if (cache_.index && dir_ == dir) return cache_;
    if (!current) return util::Fail(util::Error::New("the library folder changed"));
    if (closing_) return util::Fail(closed());
    const uint64_t generation = generation_;
    const Load load = pendingOrNext(dir, lock);
    if (!settled_.wait(lock, stop, [&] { return load->settled || generation_ != generation; })) {
      return util::Fail(util::ErrCanceled);
    }
    if (cache_.index && dir_ == dir) return cache_;
    if (load->settled && !load->begun) return load->result;  // never began: the cache is closing
    // Another folder's index, or one an invalidation overtook: not what was asked for.
    if (load->settled && load->dir == dir && load->generation == generation_) return load->result;
  }
}

CatalogView CatalogCache::View(const std::string& dir, bool loadWhenUnknown) {
  const bool current = configured(dir);
  std::unique_lock lock(mu_);
  if (cache_.index && dir_ == dir) return {.figures = cache_.figures};
  if (dir.empty()) return {};
  Load load = pending(dir);
  if (!load && loadWhenUnknown && current) {
    // Nothing is known of this folder's index and nobody loads it: an index that was missing or
    // unreadable until now shows as soon as it can be read, on a later request.
    load = next(lock);
    if (cache_.index && dir_ == dir) return {.figures = cache_.figures};
  }
  CatalogView view;
  if (auto last = last_.find(dir); last != last_.end()) view.figures = last->second;
  view.loading = load && !load->settled && reads(*load, dir);
  // A copy of the settings from before a switch: the page asks again, and then sees the folder
  // chosen since, rather than take this one for an empty folder meanwhile.
  if (!current && !failed_.contains(dir)) view.loading = true;
  return view;
}

void CatalogCache::Invalidate() {
  std::unique_lock lock(mu_);
  (void)drop(lock);
}

void CatalogCache::Reopen(const std::string& dir) {
  std::unique_lock lock(mu_);
  // Read twice, the same folder would only take twice as long to show.
  if (Load load = pending(dir); load && reads(*load, dir)) return;
  (void)drop(lock);
}

void CatalogCache::Reload() {
  std::unique_lock lock(mu_);
  const Load load = drop(lock);
  settled_.wait(lock, [&] { return load->settled; });
}

CatalogCache::Load CatalogCache::pending(const std::string& dir) const {
  if (waiting_) return waiting_;  // it reads the folder configured when it begins: this one
  if (running_ && (!running_->begun || running_->dir == dir)) return running_;
  return nullptr;
}

bool CatalogCache::reads(const loading& load, const std::string& dir) const {
  return load.reading || !failed_.contains(dir);
}

CatalogCache::Load CatalogCache::pendingOrNext(const std::string& dir, std::unique_lock<std::mutex>& lock) {
  if (Load load = pending(dir)) return load;
  return next(lock);
}

CatalogCache::Load CatalogCache::drop(std::unique_lock<std::mutex>& lock) {
  generation_++;
  retired_.push_back(std::exchange(cache_, Catalog{}));
  dir_.clear();
  failed_.clear();
  settled_.notify_all();  // whoever waits for a load of the folder judges it anew
  if (running_ && !running_->begun) {
    // Not begun: it reads the folder configured now (it looks at the settings again).
    running_->generation = generation_;
    return running_;
  }
  // The load under way is stale from now on: it is never cached, and the next one begins
  // beside it rather than after it, so a read that hangs holds up only itself.
  running_.reset();
  if (Load load = std::exchange(waiting_, nullptr)) {
    // Not begun yet: it reads the folder configured now.
    load->generation = generation_;
    begin(load, lock);
    return load;
  }
  return next(lock);
}

CatalogCache::Load CatalogCache::next(std::unique_lock<std::mutex>& lock) {
  if (waiting_) return waiting_;  // it begins after the load under way, and reads the folder then
  auto load = std::make_shared<loading>();
  load->generation = generation_;
  if (running_) {
    // One load of the current library at a time: this one begins when that one ends.
    waiting_ = load;
    return load;
  }
  begin(load, lock);
  return load;
}

void CatalogCache::begin(Load load, std::unique_lock<std::mutex>& lock) {
  if (closing_) {
    load->result = util::Fail(closed());
    load->settled = true;
    settled_.notify_all();
    return;
  }
  running_ = load;
  // Threads whose loads ended are joined here; each ended as soon as it said so.
  loaders_.remove_if([](const loaderThread& t) { return t.ended; });
  loaderThread& slot = loaders_.emplace_back();
  if (util::StartThread(slot.thread, [this, &slot, load]() mutable { serve(slot, std::move(load)); })) return;
  loaders_.pop_back();
  // No thread to load on: this one loads, rather than leave the library without a catalog.
  lock.unlock();
  loaderThread here;
  serve(here, std::move(load));
  lock.lock();
}

void CatalogCache::serve(loaderThread& self, Load load) {
  for (;;) {
    runGuarded(load);
    load.reset();  // a stale load's index is freed here, not where this thread is joined
    std::lock_guard lock(mu_);
    // The load that waited for the current one to end begins here, unless another current load
    // runs (this one was stale) or nothing waits.
    if (running_ || !waiting_ || closing_) {
      self.ended = true;
      return;
    }
    load = std::exchange(waiting_, nullptr);
    running_ = load;
  }
}

void CatalogCache::runGuarded(const Load& load) {
  // The load is settled whatever happens; a fault outside its read never ends the loader.
  if (auto ran = util::guard([&]() -> util::Status {
        run(load);
        return {};
      });
      !ran) {
    util::Logf("catalog: {}", ran.error().Message());
  }
}

void CatalogCache::run(const Load& load) {
  settling settle(*this, load);
  std::string dir;
  std::vector<Catalog> retired;
  std::optional<failure> known;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      const uint64_t generation = load->generation;
      lock.unlock();
      dir = store_.Get().LibraryDir;
      lock.lock();
      // An invalidation that came meanwhile took this load over: the folder may have changed.
      if (load->generation == generation) break;
    }
    load->dir = dir;
    load->begun = true;
    retired.swap(retired_);
    if (auto f = failed_.find(dir); f != failed_.end()) known = f->second;
  }
  retired.clear();  // after the lock, and before the next index takes its room
  util::Result<Catalog> result = util::Fail(platform::ErrNotExist);
  IndexIdentity seen;
  bool read = false;
  if (!dir.empty()) {
    // Looked at before the read: a file that changes while it is read differs next time.
    seen = LookAtIndex(dir);
    if (known && known->identity == seen) {
      // The file that failed to read is still there, as it was: reading it again would only fail
      // again, at the cost of a whole read for every request.
      result = util::Fail(known->error);
    } else {
      {
        std::lock_guard lock(mu_);
        load->reading = true;
      }
      read = true;
      // A fault (a flaw in the reader, memory running out on a huge index) fails the read like
      // any other cause, and never ends the loader.
      auto ran = util::guard([&]() -> util::Status {
        result = readAndEncode(dir);
        return {};
      });
      if (!ran) result = util::Fail(ran.error());
    }
  }
  Catalog replaced;  // freed after the lock
  bool remembered = false;
  {
    std::lock_guard lock(mu_);
    if (generation_ == load->generation) {
      if (result) {
        replaced = std::exchange(cache_, *result);
        dir_ = dir;
        last_.insert_or_assign(dir, result->figures);
        failed_.erase(dir);
      } else {
        // The folder's index is gone or broken: the figures of the one it replaced no longer
        // stand for it.
        if (dir_ == dir) {
          replaced = std::exchange(cache_, Catalog{});
          dir_.clear();
        }
        last_.erase(dir);
        if (!dir.empty()) {
          failed_.insert_or_assign(dir, failure{seen, result.error()});
          remembered = read;
        }
      }
    }
  }
  // Told once for each read that failed, which is once for each version of the file: the page
  // shows only that there is no index. A missing index is no fault, and a refused one was told
  // where it was refused.
  if (remembered && !result.error().Is(platform::ErrNotExist) && !result.error().Is(platform::ErrRefusedFolder)) {
    util::Logf("library index of {} not read: {}", dir, result.error().Message());
  }
  settle.result = std::move(result);
}

util::Result<Catalog> CatalogCache::readAndEncode(const std::string& dir) {
  auto index = TRY(read_(library::Library{dir}));
  auto shared = std::make_shared<const library::Index>(std::move(index));
  std::string json;
  try {
    json = library::EncodeIndex(*shared);
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(util::Errorf("encode the library index: {}", e.what()));
  }
  encodes_.fetch_add(1, std::memory_order_relaxed);
  return Catalog{.index = shared,
                 .json = std::make_shared<const std::string>(std::move(json)),
                 .figures = figuresOf(*shared)};
}

size_t CatalogCache::LoadsUnderWay() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::ranges::count_if(loaders_, [](const loaderThread& t) { return !t.ended; }));
}

util::Result<std::shared_ptr<const library::Play>> CatalogCache::Play(const std::string& dir, const std::string& slug) {
  if (!library::ValidSlug(slug)) return util::Fail(util::Error::New("invalid play"));
  auto catalog = TRY(Get(dir));
  for (const auto& p : catalog.index->Vezed) {
    if (p.Slug == slug) return std::shared_ptr<const library::Play>(catalog.index, &p);
  }
  return util::Fail(util::Error::New("play not found"));
}

}  // namespace desktop
