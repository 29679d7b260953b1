#include "syncer/index_hook.h"

#include <utility>

namespace syncer {

void IndexHook::Set(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void IndexHook::Call() {
  // Held through the call: once Set has replaced the hook, the old one is neither running nor
  // called again, so its owner may go.
  std::lock_guard lock(mu_);
  if (hook_) hook_();
}

}  // namespace syncer
