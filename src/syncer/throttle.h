#pragma once
// The rate-limit back-off shared by the firmware workers and the single fetch: after each
// rate-limit answer of the site no firmware request starts before a pause has run out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "syncer/site/http_error.h"
#include "syncer/site/retry.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace syncer {

using namespace std::chrono_literals;

// The first pause; each further strike doubles it (the exponent stops at 6) up to the longest.
inline constexpr Duration kPauseBase = 30s;
inline constexpr Duration kPauseLongest = 600s;
// A waiting worker looks at the pause again at least this often.
inline constexpr Duration kPauseLook = 1s;

// The clock and the waits of the back-off; tests drive both.
using WallClock = std::function<util::Time()>;

class throttle {
 public:
  // Empty arguments give the wall clock and real waits on the context.
  explicit throttle(WallClock now = {}, Sleeper sleep = {});
  throttle(const throttle&) = delete;
  throttle& operator=(const throttle&) = delete;

  // The end of the pause; the zero time when none was ever set.
  util::Time Until() const;
  // The back-off's own clock.
  util::Time Now() const;
  // Returns once no pause is due, or with the context's error when it ends first. A pause that
  // another thread extends meanwhile is seen within a second.
  util::Status wait(const util::Context& ctx) const;
  // One rate-limit answer with its Retry-After (0 when none): pauses 30 s doubled per earlier
  // strike up to 600 s, never less than Retry-After, and only ever moves the end later.
  // Returns the end of the pause.
  util::Time hit(Duration retryAfter);
  // An attempt that was not rate limited: the doubling starts again at 30 s. A running pause
  // runs out by itself.
  void ok();

 private:
  const WallClock now_;
  const Sleeper sleep_;
  mutable std::mutex mu_;  // taken after the manager's lock, never before it
  util::Time until_;
  int64_t strikes_ = 0;
};

}  // namespace syncer
