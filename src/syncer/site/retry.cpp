/*
 * Runs a request up to three times with growing waits. After each failure it decides whether
 * another try is worth making. It sleeps through the context, so a cancellation cuts a wait short.
 */
#include "syncer/site/retry.h"

#include <algorithm>
#include <optional>

namespace syncer {

using namespace std::chrono_literals;

bool sleepContext(const util::Context& ctx, Duration d) {
  // In slices, so a very long wait never overflows the clock arithmetic of one sleep.
  constexpr Duration slice = std::chrono::hours(1);
  while (d > Duration::zero()) {
    Duration step = std::min(d, slice);
    if (!ctx.Sleep(std::chrono::duration_cast<util::Context::Clock::duration>(step))) return false;
    d -= step;
  }
  // A sleep that ran to its end still gives false if ctx ended meanwhile.
  return !ctx.Done();
}

bool retryable(const util::Error& err, bool retryOn429) {
  if (isPermanent(err)) return false;
  if (const HTTPError* h = err.As<HTTPError>()) {
    // A 429 is retried only when asked and other 4xx statuses never. An error that is not an
    // HTTPError is retried unless it is marked permanent.
    if (h->Status == 429) return retryOn429;
    return h->Status >= 500;
  }
  return true;
}

util::Status retryLoop(const util::Context& ctx, bool retryOn429, const std::function<util::Status()>& op,
                       const Sleeper& sleep) {
  const Sleeper& wait = sleep ? sleep : Sleeper(sleepContext);
  std::optional<util::Error> last;
  for (int n = 0; n < 3; n++) {
    if (n > 0) {
      // The wait is 1.5 s times n squared: 1.5 s before the second try and 6 s before the third. A
      // Retry-After from IsRateLimited replaces this, but the wait is at least 10 s times n.
      Duration d = std::chrono::duration_cast<Duration>(1500ms) * (n * n);
      if (auto retryAfter = IsRateLimited(*last)) d = std::max(*retryAfter, Duration(10s) * n);
      if (!wait(ctx, d) || ctx.Done()) break;
    }
    auto st = op();
    if (st) {
      last.reset();
      break;
    }
    last = std::move(st).error();
    if (ctx.Done() || !retryable(*last, retryOn429)) break;
  }
  // The context's error wins over any result, even a success.
  if (auto err = ctx.Err()) return util::Fail(std::move(*err));
  if (last) return util::Fail(std::move(*last));
  return {};
}

}  // namespace syncer
