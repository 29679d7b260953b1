#pragma once
// A bounded queue of play slugs that never blocks: a single fetch puts a slug in while the
// firmware workers take slugs out, each side without waiting for the other.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace syncer {

// Room of the priority queue of a sync's firmware phase.
inline constexpr size_t kPriorityRoom = 32;

class SlugQueue {
 public:
  explicit SlugQueue(size_t room = kPriorityRoom) : room_(room) {}
  SlugQueue(const SlugQueue&) = delete;
  SlugQueue& operator=(const SlugQueue&) = delete;

  // False when the queue is full; the slug is then not queued.
  bool TryPush(std::string slug);
  // The oldest slug, or nothing when the queue is empty.
  std::optional<std::string> TryPop();

 private:
  const size_t room_;
  std::mutex mu_;
  std::deque<std::string> slugs_;
};

}  // namespace syncer
