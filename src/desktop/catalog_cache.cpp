#include "desktop/catalog_cache.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "library/library.h"
#include "platform/fd.h"

namespace desktop {

util::Result<Catalog> CatalogCache::Load() {
  std::string dir = store_.Get().LibraryDir;  // before the lock: the store has its own
  std::lock_guard lock(mu_);
  if (cache_.index && dir_ == dir) return cache_;
  if (dir.empty()) return util::Fail(platform::ErrNotExist);
  auto index = TRY(library::Library{dir}.LoadIndex());
  auto shared = std::make_shared<const library::Index>(std::move(index));
  std::string json;
  try {
    json = library::EncodeIndex(*shared);
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(util::Errorf("encode the library index: {}", e.what()));
  }
  cache_ = Catalog{.index = std::move(shared), .json = std::make_shared<const std::string>(std::move(json))};
  dir_ = dir;
  encodes_.fetch_add(1, std::memory_order_relaxed);
  return cache_;
}

void CatalogCache::Invalidate() {
  std::lock_guard lock(mu_);
  cache_ = Catalog{};
  dir_.clear();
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
