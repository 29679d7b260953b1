// The queue of a sync's firmware phase, and what a listed firmware must be to be fetched.
#include "syncer/fw_queue.h"

#include <algorithm>

namespace syncer {

fwQueue::fwQueue(std::span<const remotePlay> plays) {
  for (const auto& p : plays) items_.push_back(&p);
}

const remotePlay* fwQueue::pop(std::string_view prefer) {
  std::lock_guard lock(mu_);
  if (!prefer.empty()) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const remotePlay* p) { return p->Slug == prefer; });
    if (it != items_.end()) {
      const remotePlay* p = *it;
      items_.erase(it);
      return p;
    }
  }
  if (items_.empty()) return nullptr;
  const remotePlay* p = items_.front();
  items_.pop_front();
  return p;
}

void fwQueue::pushFront(const remotePlay* play) {
  std::lock_guard lock(mu_);
  items_.push_front(play);
}

bool fwQueue::empty() {
  std::lock_guard lock(mu_);
  return items_.empty();
}

}  // namespace syncer
