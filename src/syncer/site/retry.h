#pragma once
// The one retry policy of every request to the community site.
#include <chrono>
#include <functional>
#include <string_view>

#include "syncer/site/http_error.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

// Waits d unless ctx ends first; false when ctx ended. Injected by tests so that waits are
// recorded instead of slept.
using Sleeper = std::function<bool(const util::Context& ctx, Duration d)>;

// The real wait: ends at once when ctx is cancelled or its deadline passes.
bool sleepContext(const util::Context& ctx, Duration d);

// The longest Retry-After that is represented; anything longer reads as this (about a
// century, so adding it to the current time never overflows).
inline constexpr Duration maxRetryAfter = std::chrono::hours(24 * 365 * 100);

// The longest Retry-After an answer is taken to ask for. A site that asks for a year (or 10^11
// seconds) would otherwise stop every firmware download until the program restarts.
inline constexpr Duration kLongestRetryAfter = std::chrono::hours(1);

// Reads a "Retry-After" header: a decimal number of seconds above 0, or an HTTP-date in one
// of its three forms, giving the time from `now` until then. Anything else, 0, a negative
// number or a moment in the past gives 0.
Duration parseRetryAfter(std::string_view text,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether another attempt after this error is worth making.
bool retryable(const util::Error& err, bool retryOn429);

// Up to three attempts of op with waits of 1.5 s and 6 s between them, or at least 10 s and
// 20 s (and never less than Retry-After) after a rate-limit answer when retryOn429 is set.
// Once ctx has ended its error is the answer, even after a successful last attempt.
util::Status retryLoop(const util::Context& ctx, bool retryOn429, const std::function<util::Status()>& op,
                       const Sleeper& sleep = {});

}  // namespace syncer
