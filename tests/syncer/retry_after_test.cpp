// Retry-After: seconds, the three HTTP-date forms, and everything that reads as no wait.
#include <gtest/gtest.h>

#include "syncer/site/retry.h"

namespace {

using namespace std::chrono;
using syncer::Duration;
using syncer::parseRetryAfter;

// 2026-03-01T12:00:00.25Z (a Sunday).
const system_clock::time_point now =
    system_clock::time_point(duration_cast<system_clock::duration>(seconds(1772366400) + milliseconds(250)));

TEST(RetryAfter, Table) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"", Duration::zero()},
      {"30", seconds(30)},
      {"+5", seconds(5)},
      {"0", Duration::zero()},
      {"-5", Duration::zero()},
      {"007", seconds(7)},
      {"1.5", Duration::zero()},
      {" 30", Duration::zero()},
      {"soon", Duration::zero()},
      {"Sun, 01 Mar 2026 12:02:00 GMT", seconds(120) - milliseconds(250)},      // IMF-fixdate ahead
      {"sun, 01 mar 2026 12:02:00 GMT", seconds(120) - milliseconds(250)},      // names in any case
      {"Sunday, 01-Mar-26 12:01:00 GMT", seconds(60) - milliseconds(250)},      // RFC 850
      {"Sun Mar  1 12:00:10 2026", seconds(10) - milliseconds(250)},            // asctime, one-digit day
      {"Sun Mar 11 12:00:00 2026", hours(240) - milliseconds(250)},             // asctime, two-digit day
      {"Sun, 01 Mar 2026 11:59:00 GMT", Duration::zero()},                      // in the past
      {"Sun, 01 Mar 2026 12:00:00 GMT", Duration::zero()},                      // now, seconds cut
      {"Sun, 01 Mar 2026 12:02:00 UTC", Duration::zero()},                      // not GMT
      {"Sun, 1 Mar 2026 12:02:00 GMT", Duration::zero()},                       // one-digit day
      {"Sun, 31 Feb 2026 12:02:00 GMT", Duration::zero()},                      // no such day
      {"Sun, 01 Mar 2026 24:00:00 GMT", Duration::zero()},
      {"Sun, 01 Mar 2026 12:02:00 GMT trailing", Duration::zero()},
      {"Sunday, 01-Mar-2026 12:01:00 GMT", Duration::zero()},
      {"99999999999999999999999999", syncer::maxRetryAfter},                    // saturates
      {"9223372036854775807", syncer::maxRetryAfter},
      {"Fri, 31 Dec 9999 23:59:59 GMT", syncer::maxRetryAfter},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.text, now), c.want) << '"' << c.text << '"';
  }
}

TEST(RetryAfter, TwoDigitYearsFollowTheFiftyYearRule) {
  // Seen from 2026: "76" is 2076, fifty years ahead; "77" would be more than fifty years
  // ahead, so it is 1977, in the past.
  EXPECT_GT(parseRetryAfter("Sunday, 01-Mar-76 12:00:00 GMT", now), hours(24 * 365 * 49));
  EXPECT_EQ(parseRetryAfter("Monday, 01-Mar-77 12:00:00 GMT", now), Duration::zero());
  EXPECT_EQ(parseRetryAfter("Sunday, 01-Mar-26 11:00:00 GMT", now), Duration::zero());
}

TEST(RetryAfter, LongestWaitStillAddsToTheClock) {
  // The capped value must leave room on both clocks this system adds it to.
  auto later = system_clock::now() + duration_cast<system_clock::duration>(syncer::maxRetryAfter);
  EXPECT_GT(later, system_clock::now());
  auto steadyLater = steady_clock::now() + duration_cast<steady_clock::duration>(syncer::maxRetryAfter);
  EXPECT_GT(steadyLater, steady_clock::now());
}

}  // namespace
