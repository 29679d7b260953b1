#pragma once
// The hook called after each index the library's jobs write. Whoever replaces it (the server
// going away) may free what the old hook uses, so a replacement waits for a running call.
#include <functional>
#include <mutex>

namespace syncer {

class IndexHook {
 public:
  // Sets the hook; waits for a call of the old one to end, so the old hook is never called
  // after this returns. The hook must not call Set itself.
  void Set(std::function<void()> hook);
  // Calls the hook, if set.
  void Call();

 private:
  std::mutex mu_;  // held while the hook runs
  std::function<void()> hook_;
};

}  // namespace syncer
