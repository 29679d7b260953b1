#include "desktop/catalog_cache.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "platform/fd.h"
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

}  // namespace

// Ends a load on every path, a fault included: whoever waits for it gets a result, and the
// cache no longer counts it as under way. Made and ended without the cache's lock held.
class CatalogCache::settling {
 public:
  settling(CatalogCache& cache, std::shared_ptr<loading> load) : cache_(cache), load_(std::move(load)) {}
  ~settling() {
    {
      std::lock_guard lock(cache_.mu_);
      if (cache_.running_ == load_) cache_.running_.reset();
    }
    load_->done.set_value(std::move(result));
  }
  settling(const settling&) = delete;
  settling& operator=(const settling&) = delete;

  util::Result<Catalog> result = util::Fail(util::Error::New("the catalog load ended without a result"));

 private:
  CatalogCache& cache_;
  const std::shared_ptr<loading> load_;
};

CatalogCache::CatalogCache(settings::Store& store, IndexReader read)
    : store_(store),
      read_(read ? std::move(read) : IndexReader([](const library::Library& lib) { return lib.LoadIndex(); })) {}

CatalogCache::~CatalogCache() {
  std::shared_ptr<loading> left;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    left = std::move(waiting_);
  }
  if (loader_.joinable()) {
    loader_.request_stop();
    loader_.join();
  }
  if (left) left->done.set_value(util::Fail(closed()));
}

util::Result<Catalog> CatalogCache::Load() {
  std::string dir = store_.Get().LibraryDir;  // before the lock: the store has its own
  std::unique_lock lock(mu_);
  if (cache_.index && dir_ == dir) return cache_;
  if (dir.empty()) return util::Fail(platform::ErrNotExist);
  Outcome outcome = running_ && running_->dir == dir && running_->generation == generation_ ? running_->result : next(lock);
  lock.unlock();
  return outcome.get();
}

std::optional<CatalogFigures> CatalogCache::Figures(bool loadWhenUnknown, bool* loading) {
  std::string dir = store_.Get().LibraryDir;
  std::unique_lock lock(mu_);
  if (loading) *loading = false;
  if (cache_.index && dir_ == dir) return cache_.figures;
  if (auto last = last_.find(dir); last != last_.end()) return last->second;
  if (dir.empty()) return std::nullopt;
  // The load waiting to begin reads the folder configured when it begins: this one.
  const bool underWay = waiting_ || (running_ && running_->dir == dir);
  if (!underWay && loadWhenUnknown) {
    // Nothing is known of this folder's index and nobody loads it: an index that was missing or
    // unreadable until now shows as soon as it can be read, on a later request.
    (void)next(lock);
  }
  // A folder whose last load failed is taken to have no index until a load shows one.
  if (loading) *loading = (underWay || loadWhenUnknown) && !failed_.contains(dir);
  return std::nullopt;
}

void CatalogCache::Invalidate() {
  std::unique_lock lock(mu_);
  (void)drop(lock);
}

void CatalogCache::Reload() {
  std::unique_lock lock(mu_);
  Outcome outcome = drop(lock);
  lock.unlock();
  outcome.wait();
}

CatalogCache::Outcome CatalogCache::drop(std::unique_lock<std::mutex>& lock) {
  generation_++;
  retired_.push_back(std::exchange(cache_, Catalog{}));
  dir_.clear();
  return next(lock);
}

CatalogCache::Outcome CatalogCache::next(std::unique_lock<std::mutex>& lock) {
  if (waiting_) return waiting_->result;  // it begins after this, and reads the folder then
  auto load = std::make_shared<loading>();
  if (closing_) {
    load->done.set_value(util::Fail(closed()));
    return load->result;
  }
  if (!loader_.joinable()) {
    if (auto started = util::StartThread(loader_, [this](std::stop_token stop) { serve(stop); }); !started) {
      // No thread to load on: this one loads, rather than leave the library without a catalog.
      lock.unlock();
      runGuarded(load);
      lock.lock();
      return load->result;
    }
  }
  waiting_ = load;
  wake_.notify_one();
  return load->result;
}

void CatalogCache::serve(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<loading> load;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, stop, [&] { return waiting_ != nullptr; });
      if (stop.stop_requested()) return;
      load = std::move(waiting_);
    }
    runGuarded(load);
  }
}

void CatalogCache::runGuarded(const std::shared_ptr<loading>& load) {
  // The load is settled whatever happens; a fault outside its read never ends the loader.
  if (auto ran = util::guard([&]() -> util::Status {
        run(load);
        return {};
      });
      !ran) {
    util::Logf("catalog: {}", ran.error().Message());
  }
}

void CatalogCache::run(const std::shared_ptr<loading>& load) {
  settling settle(*this, load);
  const std::string dir = store_.Get().LibraryDir;
  std::vector<Catalog> retired;
  {
    std::lock_guard lock(mu_);
    load->dir = dir;
    load->generation = generation_;
    running_ = load;
    retired.swap(retired_);
  }
  retired.clear();  // after the lock, and before the next index takes its room
  util::Result<Catalog> result = util::Fail(platform::ErrNotExist);
  if (!dir.empty()) {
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
        // stand for it, and the next request tries again.
        if (dir_ == dir) {
          replaced = std::exchange(cache_, Catalog{});
          dir_.clear();
        }
        last_.erase(dir);
        failed_.insert(dir);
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

util::Result<std::shared_ptr<const library::Play>> CatalogCache::Play(const std::string& slug) {
  if (!library::ValidSlug(slug)) return util::Fail(util::Error::New("invalid play"));
  auto catalog = TRY(Load());
  for (const auto& p : catalog.index->Vezed) {
    if (p.Slug == slug) return std::shared_ptr<const library::Play>(catalog.index, &p);
  }
  return util::Fail(util::Error::New("play not found"));
}

}  // namespace desktop
