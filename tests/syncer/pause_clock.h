#pragma once
// A clock for the rate-limit back-off that the test drives.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "syncer/site/retry.h"
#include "syncer/throttle.h"
#include "util/context.h"
#include "util/time.h"

namespace syncertest {

// The back-off's clock: time moves only by the waits taken on it. A test may hold the waits
// until it lets them go.
class PauseClock {
 public:
  syncer::WallClock now() {
    return [this] {
      std::lock_guard g(mu_);
      return util::Time(base_ + std::chrono::duration_cast<util::Time::Clock::duration>(elapsed_));
    };
  }
  syncer::Sleeper sleeper() {
    return [this](const util::Context& ctx, syncer::Duration d) {
      if (onWait_) onWait_(d);
      std::stop_callback wake(ctx.CancelToken(), [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
      --waiting_;
      if (ctx.Done()) return false;
      elapsed_ += d;
      waits_.push_back(d);
      return true;
    };
  }
  util::Time Now() { return now()(); }
  void hold() {
    std::lock_guard g(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard g(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until n waits are held.
  bool waitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }
  syncer::Duration total() {
    std::lock_guard g(mu_);
    syncer::Duration sum{};
    for (auto d : waits_) sum += d;
    return sum;
  }
  std::vector<syncer::Duration> waits() {
    std::lock_guard g(mu_);
    return waits_;
  }
  // Called before each wait, outside the clock's lock; set before the waits begin.
  void onWait(std::function<void(syncer::Duration)> f) { onWait_ = std::move(f); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const util::Time::Clock::time_point base_ = util::Time::Clock::now();
  syncer::Duration elapsed_{};
  std::vector<syncer::Duration> waits_;
  bool held_ = false;
  int waiting_ = 0;
  std::function<void(syncer::Duration)> onWait_;
};

}  // namespace syncertest
