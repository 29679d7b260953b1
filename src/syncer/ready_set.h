#pragma once
// The ready set: the plays whose firmware arrived since the library index on disk was written,
// with a version that grows at every change so the web page can tell a new set from an old one.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace syncer {

// The ready set as the web page fetches it.
struct ReadyList {
  std::vector<std::string> Slugs;  // ascending byte order
  int64_t Version = 0;
};

class ReadySet {
 public:
  // Adds the slug (again) and bumps the version.
  void Mark(const std::string& slug);
  // Empties the set; the version grows also when it was empty.
  void Reset();
  ReadyList List() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> slugs_;
  int64_t version_ = 0;
};

}  // namespace syncer
