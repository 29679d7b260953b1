/*
 * Both calls hold the mutex for their whole body and return at once instead of waiting.
 */
#include "syncer/slug_queue.h"

#include <utility>

namespace syncer {

bool SlugQueue::TryPush(std::string slug) {
  std::lock_guard lock(mu_);
  if (slugs_.size() >= room_) return false;
  slugs_.push_back(std::move(slug));
  return true;
}

std::optional<std::string> SlugQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (slugs_.empty()) return std::nullopt;
  // Moved out before pop_front, which destroys the front element.
  std::string slug = std::move(slugs_.front());
  slugs_.pop_front();
  return slug;
}

}  // namespace syncer
