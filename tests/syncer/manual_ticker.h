#pragma once
// A speed-sampler clock driven by the test: each sampler (told apart by its job's context)
// takes a tick only when the test hands one out, and the test can wait until the sampler has
// handled it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>

#include "syncer/job_frame.h"

namespace syncertest {

class ManualTicker {
 public:
  // The clock to hand to the manager; it must not outlive this ticker.
  syncer::SpeedTick Fn() {
    return [this](const util::Context& ctx) { return wait(ctx); };
  }

  // Hands one tick to the sampler of ctx and waits until it has stored its figure (it is back
  // waiting, or has ended).
  void Tick(const util::Context& ctx) {
    std::unique_lock lock(mu_);
    Sampler& s = sampler(ctx);
    ++s.given;
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(lock, kLimit, [&] { return s.ended || (s.waiting && s.taken == s.given); }))
        << "the sampler did not take its tick";
  }

  // Hands one tick to the sampler of ctx without waiting for it to be handled.
  void Give(const util::Context& ctx) {
    std::lock_guard lock(mu_);
    ++sampler(ctx).given;
    cv_.notify_all();
  }

  // Makes the sampler of ctx ignore the end of its context until it has taken one more tick,
  // as when a tick and the job's end come at the same moment.
  void Pin(const util::Context& ctx) {
    std::lock_guard lock(mu_);
    sampler(ctx).pinned = true;
  }

  // Waits until the sampler of ctx waits for a tick.
  void WaitWaiting(const util::Context& ctx) {
    std::unique_lock lock(mu_);
    Sampler& s = sampler(ctx);
    ASSERT_TRUE(cv_.wait_for(lock, kLimit, [&] { return s.waiting; })) << "no sampler waits";
  }

  // True once the sampler of ctx has left its loop.
  bool Ended(const util::Context& ctx) {
    std::lock_guard lock(mu_);
    return sampler(ctx).ended;
  }

 private:
  static constexpr std::chrono::seconds kLimit{60};

  struct Sampler {
    std::stop_token token;  // identifies the job's context
    int given = 0, taken = 0;
    bool waiting = false, pinned = false, ended = false;
  };

  Sampler& sampler(const util::Context& ctx) {
    auto token = ctx.CancelToken();
    for (auto& s : samplers_) {
      if (s.token == token) return s;
    }
    return samplers_.emplace_back(Sampler{.token = token});
  }

  bool wait(const util::Context& ctx) {
    // Registered before the lock is taken: it may run at once, and it takes the lock itself.
    std::stop_callback wake(ctx.CancelToken(), [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    Sampler& s = sampler(ctx);
    s.waiting = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return s.given > s.taken || (ctx.Done() && !s.pinned); });
    s.waiting = false;
    if (s.given > s.taken) {
      ++s.taken;
      s.pinned = false;
      return true;
    }
    s.ended = true;
    cv_.notify_all();
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Sampler> samplers_;  // stable addresses
};

}  // namespace syncertest
