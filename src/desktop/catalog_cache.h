#pragma once
// The catalog cache: the library index of the configured folder, parsed and as JSON text, loaded
// once per index write rather than once per request.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "library/index.h"
#include "settings/settings.h"
#include "util/error.h"

namespace desktop {

// The cache's entry: the parsed index, never modified once cached, and its JSON text.
struct Catalog {
  std::shared_ptr<const library::Index> index;
  std::shared_ptr<const std::string> json;
};

class CatalogCache {
 public:
  // Reads the library folder from the store at every Load.
  explicit CatalogCache(settings::Store& store) : store_(store) {}

  // The cached entry when it was loaded from the configured folder, else the index loaded and
  // encoded now. Errors are returned as they come and cache nothing; no folder is
  // platform::ErrNotExist.
  util::Result<Catalog> Load();

  // Drops the entry: after every index write of a sync, a library switch and the commit of a
  // library move.
  void Invalidate();

  // The play's entry in the cached index, removed plays included; it shares the index's
  // ownership, so it stays valid after an invalidation. "invalid play" for a slug that breaks
  // the slug rule, Load's error, or "play not found".
  util::Result<std::shared_ptr<const library::Play>> Play(const std::string& slug);

  // How many indexes were loaded and encoded since start: one per index write while the page
  // polls, never one per request. For diagnostics and the benchmarks.
  uint64_t Encodes() const { return encodes_.load(std::memory_order_relaxed); }

 private:
  settings::Store& store_;
  // Guards the entry; held across the index read and its encoding.
  std::mutex mu_;
  Catalog cache_;
  std::string dir_;  // the library folder the entry came from
  std::atomic<uint64_t> encodes_{0};
};

}  // namespace desktop
