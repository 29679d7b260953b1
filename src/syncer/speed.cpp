// The speed sampler: once a tick, an exponentially smoothed figure of the bytes per tick.
#include <chrono>

#include "syncer/job_frame.h"

namespace syncer {

namespace {

// A tick every second, at fixed times from the first call on; a late tick is not made up for.
SpeedTick everySecond() {
  using Clock = util::Context::Clock;
  auto next = Clock::now();
  return [next](const util::Context& ctx) mutable {
    auto now = Clock::now();
    next += std::chrono::seconds(1);
    if (next < now) next = now;
    return ctx.Sleep(next - now) && !ctx.Done();
  };
}

}  // namespace

void JobFrame::measureSpeed(util::Context ctx, uint64_t job) {
  SpeedTick tick = tick_ ? tick_ : everySecond();
  // Begin set the counter to 0 before it started this sampler.
  int64_t last = 0;
  double speed = 0;
  while (tick(ctx)) {
    int64_t now = bytes_.load();
    speed = 0.7 * speed + 0.3 * static_cast<double>(now - last);
    last = now;
    std::lock_guard lock(mu_);
    // A tick can race the job's end: never write into a finished job or the next one.
    if (job_ != job || !state_.Running) return;
    state_.Speed = speed;
  }
}

}  // namespace syncer
