#pragma once
// How an answer of the community site other than 200 travels as an error, and the mark that
// keeps an error from being retried.
#include <chrono>
#include <optional>
#include <string>

#include "util/error.h"

namespace syncer {

// Waits and Retry-After values. Wide enough that n × 10 s and a capped Retry-After added to
// the current time cannot overflow.
using Duration = std::chrono::nanoseconds;

// An answer of the community site with a status other than 200.
struct HTTPError {
  int Status = 0;
  std::string URL;        // the absolute URL that was asked for
  Duration RetryAfter{};  // 0 when the answer gave none, an unreadable one or one in the past;
                          // at most kLongestRetryAfter

  // "HTTP %d: %s"
  std::string Error() const;
};

// The HTTPError as an error value; its message is HTTPError::Error().
util::Error httpError(HTTPError e);

// The Retry-After of the answer when the error is, or wraps, an HTTPError with status 429.
std::optional<Duration> IsRateLimited(const util::Error& err);

// Marks an error as not worth another attempt. The message stays the wrapped error's message
// and the wrapped error stays in the chain.
util::Error permanent(util::Error err);
// True when the mark is anywhere in the chain.
bool isPermanent(const util::Error& err);

}  // namespace syncer
