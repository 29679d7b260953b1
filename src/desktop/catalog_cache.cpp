#include "desktop/catalog_cache.h"

#include <nlohmann/json.hpp>

#include <utility>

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
    left = std::move(waiting_);
  }
  if (loader_.joinable()) {
    loader_.request_stop();
    loader_.join();
  }
  if (left) {
    std::lock_guard lock(mu_);
    left->result = util::Fail(closed());
    left->settled = true;
    settled_.notify_all();
  }
}

util::Result<Catalog> CatalogCache::Get(const std::string& dir) {
  std::unique_lock lock(mu_);
  if (cache_.index && dir_ == dir) return cache_;
  if (dir.empty()) return util::Fail(platform::ErrNotExist);
  const Load load = pendingOrNext(dir, lock);
  if (cache_.index && dir_ == dir) return cache_;  // loaded here, on a thread the system refused
  if (load->settled || !reads(*load, dir)) {
    if (auto f = failed_.find(dir); f != failed_.end()) return util::Fail(f->second.error);
  }
  if (load->settled && !load->result) return util::Fail(load->result.error());
  return util::Fail(stillReading());
}

util::Result<Catalog> CatalogCache::Wait(const std::string& dir, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (cache_.index && dir_ == dir) return cache_;
  if (dir.empty()) return util::Fail(platform::ErrNotExist);
  const Load load = pendingOrNext(dir, lock);
  if (!settled_.wait(lock, stop, [&] { return load->settled; })) return util::Fail(util::ErrCanceled);
  if (cache_.index && dir_ == dir) return cache_;
  return load->result;
}

CatalogView CatalogCache::View(const std::string& dir, bool loadWhenUnknown) {
  std::unique_lock lock(mu_);
  if (cache_.index && dir_ == dir) return {.figures = cache_.figures};
  if (dir.empty()) return {};
  Load load = pending(dir);
  if (!load && loadWhenUnknown) {
    // Nothing is known of this folder's index and nobody loads it: an index that was missing or
    // unreadable until now shows as soon as it can be read, on a later request.
    load = next(lock);
    if (cache_.index && dir_ == dir) return {.figures = cache_.figures};
  }
  CatalogView view;
  if (auto last = last_.find(dir); last != last_.end()) view.figures = last->second;
  view.loading = load && !load->settled && reads(*load, dir);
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
  if (running_ && (!running_->begun || (running_->dir == dir && running_->generation == generation_))) return running_;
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
  return next(lock);
}

CatalogCache::Load CatalogCache::next(std::unique_lock<std::mutex>& lock) {
  if (waiting_) return waiting_;  // it begins after this, and reads the folder then
  auto load = std::make_shared<loading>();
  if (closing_) {
    load->result = util::Fail(closed());
    load->settled = true;
    return load;
  }
  if (!loader_.joinable()) {
    if (auto started = util::StartThread(loader_, [this](std::stop_token stop) { serve(stop); }); !started) {
      // No thread to load on: this one loads, rather than leave the library without a catalog.
      lock.unlock();
      runGuarded(load);
      lock.lock();
      return load;
    }
  }
  waiting_ = load;
  wake_.notify_one();
  return load;
}

void CatalogCache::serve(std::stop_token stop) {
  for (;;) {
    Load load;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, stop, [&] { return waiting_ != nullptr; });
      if (stop.stop_requested()) return;
      load = std::move(waiting_);
      // Under way from now on, before it knows its folder: nobody has another load begin meanwhile.
      running_ = load;
    }
    runGuarded(load);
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
  const std::string dir = store_.Get().LibraryDir;
  std::vector<Catalog> retired;
  std::optional<failure> known;
  {
    std::lock_guard lock(mu_);
    load->dir = dir;
    load->generation = generation_;
    load->begun = true;
    running_ = load;
    retired.swap(retired_);
    if (auto f = failed_.find(dir); f != failed_.end()) known = f->second;
  }
  retired.clear();  // after the lock, and before the next index takes its room
  util::Result<Catalog> result = util::Fail(platform::ErrNotExist);
  IndexIdentity seen;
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
      // A fault caches nothing, like any failure, and never ends the loader.
      auto ran = util::guard([&]() -> util::Status {
        result = readAndEncode(dir);
        return {};
      });
      if (!ran) {
        util::Logf("catalog: {}", ran.error().Message());
        result = util::Fail(ran.error());
      }
    }
  }
  Catalog replaced;  // freed after the lock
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
        // A fault says nothing of the file: the next request tries again.
        if (!dir.empty() && !result.error().Is(util::ErrFault)) failed_.insert_or_assign(dir, failure{seen, result.error()});
      }
    }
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

util::Result<std::shared_ptr<const library::Play>> CatalogCache::Play(const std::string& dir, const std::string& slug) {
  if (!library::ValidSlug(slug)) return util::Fail(util::Error::New("invalid play"));
  auto catalog = TRY(Get(dir));
  for (const auto& p : catalog.index->Vezed) {
    if (p.Slug == slug) return std::shared_ptr<const library::Play>(catalog.index, &p);
  }
  return util::Fail(util::Error::New("play not found"));
}

}  // namespace desktop
