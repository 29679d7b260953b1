// Retry-After: delay-seconds or an HTTP-date (IMF-fixdate, the obsolete RFC 850 form, or the
// asctime form), read strictly; names of days and months in any letter case.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "syncer/site/retry.h"
#include "util/http_date.h"

namespace syncer {

namespace {

using namespace std::chrono;

// "[+-]digits" as a whole; nothing when the text is something else.
std::optional<Duration> delaySeconds(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  constexpr int64_t cap = duration_cast<seconds>(maxRetryAfter).count();
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = std::min<int64_t>(cap, v * 10 + (s[i] - '0'));
  }
  if (negative || v == 0) return Duration::zero();
  return duration_cast<Duration>(seconds(v));
}

}  // namespace

Duration parseRetryAfter(std::string_view text, system_clock::time_point now) {
  if (text.empty()) return Duration::zero();
  if (auto d = delaySeconds(text); d && *d > Duration::zero()) return *d;
  auto when = util::ParseHTTPDate(text, util::HTTPDateNames::AnyCase, now);
  // In seconds first: a far date would overflow nanoseconds since 1970.
  auto nowSeconds = floor<seconds>(now);
  if (!when || *when <= nowSeconds) return Duration::zero();
  seconds ahead = *when - nowSeconds;
  if (ahead >= floor<seconds>(maxRetryAfter)) return maxRetryAfter;
  return duration_cast<Duration>(ahead) - (now - nowSeconds);
}

}  // namespace syncer
