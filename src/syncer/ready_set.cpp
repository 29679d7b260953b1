/*
 * Keeps a mutex-guarded set of slugs and a version counter; Mark and Reset both bump it, so List
 * returns slugs and version together.
 */
#include "syncer/ready_set.h"

namespace syncer {

void ReadySet::Mark(const std::string& slug) {
  std::lock_guard lock(mu_);
  slugs_.insert(slug);
  ++version_;
}

void ReadySet::Reset() {
  std::lock_guard lock(mu_);
  slugs_.clear();
  ++version_;
}

ReadyList ReadySet::List() const {
  std::lock_guard lock(mu_);
  // std::string orders by unsigned byte value.
  return ReadyList{.Slugs = {slugs_.begin(), slugs_.end()}, .Version = version_};
}

}  // namespace syncer
