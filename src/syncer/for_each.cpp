#include "syncer/for_each.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "util/start_thread.h"

namespace syncer {

namespace {

// A hand-off without buffer: the giver puts a play in the slot only while a worker stands
// ready to take it.
class handOff {
 public:
  // Waits for a ready worker and hands it the play; false (the play not handed over) once ctx
  // has ended.
  bool give(const util::Context& ctx, const remotePlay& play) {
    std::unique_lock lock(mu_);
    auto free = [&] { return ready_ > 0 && slot_ == nullptr; };
    for (;;) {
      if (ctx.Done()) return false;
      if (free()) break;
      // A cancellation wakes the wait; a deadline is looked at when it is due.
      auto until = std::chrono::steady_clock::now() + std::chrono::hours(1);
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      cv_.wait_until(lock, ctx.CancelToken(), until, free);
    }
    slot_ = &play;
    cv_.notify_all();
    return true;
  }
  // The next play for a worker; null once the hand-off is closed and nothing is in the slot.
  const remotePlay* take() {
    std::unique_lock lock(mu_);
    ++ready_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return slot_ != nullptr || closed_; });
    --ready_;
    const remotePlay* p = slot_;
    slot_ = nullptr;
    cv_.notify_all();
    return p;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int ready_ = 0;  // workers waiting in take
  const remotePlay* slot_ = nullptr;
  bool closed_ = false;
};

}  // namespace

util::Status forEach(const util::Context& ctx, std::span<const remotePlay> plays, int64_t workers,
                     const std::function<void(const remotePlay&)>& step) {
  handOff queue;
  std::vector<std::jthread> pool;
  util::Status started = util::StartThreads(pool, std::max<int64_t>(workers, 1), [&] {
    while (const remotePlay* p = queue.take()) step(*p);
  });
  if (started) {
    for (const auto& play : plays) {
      if (!queue.give(ctx, play)) break;
    }
  }
  queue.close();
  pool.clear();  // joins: every step handed over runs to its end
  return started;
}

}  // namespace syncer
