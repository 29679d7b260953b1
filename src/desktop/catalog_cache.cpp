#include "desktop/catalog_cache.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

#include "platform/fd.h"
#include "util/guard.h"
#include "util/log.h"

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

}  // namespace

CatalogCache::CatalogCache(settings::Store& store, IndexReader read)
    : store_(store),
      read_(read ? std::move(read) : IndexReader([](const library::Library& lib) { return lib.LoadIndex(); })) {}

util::Result<Catalog> CatalogCache::Load() {
  std::string dir = store_.Get().LibraryDir;  // before the lock: the store has its own
  std::unique_lock lock(mu_);
  if (cache_.index && dir_ == dir) return cache_;
  if (dir.empty()) return util::Fail(platform::ErrNotExist);
  if (loading_ && loading_->dir == dir && loading_->generation == generation_) {
    std::shared_future<util::Result<Catalog>> result = loading_->result;
    lock.unlock();
    return result.get();
  }
  return load(lock, dir);
}

std::optional<CatalogFigures> CatalogCache::Figures(bool loadWhenUnknown) {
  std::string dir = store_.Get().LibraryDir;
  std::unique_lock lock(mu_);
  if (cache_.index && dir_ == dir) return cache_.figures;
  if (auto last = last_.find(dir); last != last_.end()) return last->second;
  if (!loadWhenUnknown || dir.empty() || (loading_ && loading_->dir == dir)) return std::nullopt;
  // Nothing is known of this folder's index and nobody loads it: an index that was missing or
  // unreadable until now (a library on a disk mounted since, say) shows as soon as it can be read.
  auto loaded = load(lock, dir);
  if (!loaded) return std::nullopt;
  return loaded->figures;
}

void CatalogCache::Invalidate() {
  std::string dir = store_.Get().LibraryDir;
  std::unique_lock lock(mu_);
  generation_++;
  cache_ = Catalog{};
  dir_.clear();
  if (dir.empty()) return;
  // Loaded now, by whoever changed the index or the folder, rather than by the next request:
  // requests for the state answer from the figures of the index this one replaces meanwhile. A
  // failure, a fault included, caches nothing and is the next request's to meet again; it never
  // fails the sync or the switch that wrote the index.
  auto loaded = util::guard([&]() -> util::Status {
    TRY(load(lock, dir));
    return {};
  });
  if (!loaded && loaded.error().Is(util::ErrFault)) util::Logf("catalog: {}", loaded.error().Message());
}

util::Result<Catalog> CatalogCache::load(std::unique_lock<std::mutex>& lock, const std::string& dir) {
  auto mine = std::make_shared<loading>();
  mine->dir = dir;
  mine->generation = generation_;
  loading_ = mine;
  lock.unlock();

  util::Result<Catalog> result;
  std::exception_ptr fault;
  try {
    result = readAndEncode(dir);
  } catch (...) {
    fault = std::current_exception();
  }

  lock.lock();
  if (!fault && generation_ == mine->generation) {
    if (result) {
      cache_ = *result;
      dir_ = dir;
      last_.insert_or_assign(dir, result->figures);
    } else {
      last_.erase(dir);  // the folder's index is gone: its old figures no longer stand for it
    }
  }
  if (loading_ == mine) loading_.reset();
  lock.unlock();
  // Those who wait for this load get what its caller gets, a fault included.
  if (fault) {
    mine->done.set_exception(fault);
    std::rethrow_exception(fault);
  }
  mine->done.set_value(result);
  return result;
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
