/*
 * Keeps a mutex-guarded pause end and strike count. hit pushes the end later by a doubling pause
 * and ok resets the doubling. wait compares Until with the injected clock in a loop, sleeping at
 * most kPauseLook per round, so a pause extended meanwhile is noticed.
 */
#include "syncer/throttle.h"

#include <algorithm>

namespace syncer {

throttle::throttle(WallClock now, Sleeper sleep)
    : now_(now ? std::move(now) : WallClock(util::Time::Now)), sleep_(sleep ? std::move(sleep) : Sleeper(sleepContext)) {}

util::Time throttle::Until() const {
  std::lock_guard lock(mu_);
  return until_;
}

util::Time throttle::Now() const { return now_(); }

util::Status throttle::wait(const util::Context& ctx) const {
  for (;;) {
    util::Time until = Until();
    if (until.IsZero()) return {};
    auto left = std::chrono::duration_cast<Duration>(until.Point() - now_().Point());
    if (left <= Duration::zero()) return {};
    if (!sleep_(ctx, std::min(left, kPauseLook)) || ctx.Done()) {
      return util::Fail(ctx.Err().value_or(util::Error(util::ErrCanceled)));
    }
  }
}

util::Time throttle::hit(Duration retryAfter) {
  std::lock_guard lock(mu_);
  int64_t n = strikes_++;
  // Example: the third strike has n = 2, giving 30 s × 4 = 120 s. From n = 5 on the doubled pause
  // passes 600 s and the cap applies.
  Duration pause = std::min(kPauseBase * (int64_t{1} << std::min<int64_t>(n, 6)), kPauseLongest);
  pause = std::max(pause, retryAfter);
  auto end = now_().Point() + std::chrono::duration_cast<util::Time::Clock::duration>(pause);
  if (until_.IsZero() || end > until_.Point()) until_ = util::Time(end);
  return until_;
}

void throttle::ok() {
  std::lock_guard lock(mu_);
  strikes_ = 0;
}

}  // namespace syncer
