// HTTP dates: one written form, three read forms, nothing else accepted.
#include "util/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono;
using util::HTTPDateNames;

// Builds a Time from whole seconds since the Unix epoch.
util::Time at(int64_t secs) { return util::Time(util::Time::Clock::time_point(seconds(secs))); }

// 2026-03-01T12:00:00Z, the moment two-digit years are read from.
const system_clock::time_point now = system_clock::time_point(seconds(1772366400));

// Output is always the first form with GMT, and sub-second parts are dropped, so 999 ms later
// still prints the same second.
TEST(HTTPDate, WritesWholeSecondsInGMT) {
  EXPECT_EQ(util::FormatHTTPDate(at(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  auto withFraction = util::Time(at(784111777).Point() + milliseconds(999));
  EXPECT_EQ(util::FormatHTTPDate(withFraction), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(util::TruncateToSeconds(withFraction), at(784111777));
  EXPECT_EQ(util::FormatHTTPDate(at(1709251199)), "Thu, 29 Feb 2024 23:59:59 GMT");
}

// Each text is parsed under both name rules: Exact wants day and month names as written, AnyCase
// takes any letter case, yet the zone must be GMT in capitals either way. The first form needs a
// two-digit day, the dashed form a two-digit year, and bad calendar days, hours, zones and
// trailing text are refused; a :60 second is read as the next minute's first second.
TEST(HTTPDate, ReadsTheThreeFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;                   // names as written
    std::optional<int64_t> wantAnyCase = want;     // names in any letter case
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Wednesday, 01-Jan-31 00:00:00 GMT", 1924992000},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},  // beyond the clock's nanoseconds
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:-1:37 GMT", std::nullopt},
      {"Sun, 06 Nov -994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt, 784111777},
      {"SUNDAY, 06-NOV-94 08:49:37 GMT", std::nullopt, 784111777},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // want is empty where the text must be refused; the two rules differ only in cases whose names
    // change letter case.
    for (auto [names, want] : {std::pair{HTTPDateNames::Exact, c.want}, std::pair{HTTPDateNames::AnyCase, c.wantAnyCase}}) {
      auto got = util::ParseHTTPDate(c.text, names, now);
      ASSERT_EQ(got.has_value(), want.has_value()) << (names == HTTPDateNames::AnyCase ? "any case" : "as written");
      if (want) {
        EXPECT_EQ(got->time_since_epoch(), seconds(*want));
      }
    }
  }
}

TEST(HTTPDate, TwoDigitYearsAreAtMostFiftyYearsAhead) {
  // Seen from 2026: "76" is 2076, fifty years ahead; "77" would be more, so it is 1977.
  EXPECT_EQ(util::ParseHTTPDate("Sunday, 01-Mar-76 12:00:00 GMT", HTTPDateNames::Exact, now),
            sys_days(2076y / March / 1) + 12h);
  // The reference moment is passed in, so which century a two-digit year falls in does not depend
  // on the machine's clock.
  EXPECT_EQ(util::ParseHTTPDate("Monday, 01-Mar-77 12:00:00 GMT", HTTPDateNames::Exact, now),
            sys_days(1977y / March / 1) + 12h);
}

TEST(HTTPDate, RoundTrips) {
  // Formatting then parsing gives back the same whole second, from the epoch itself up to the
  // largest value tested; this parse relies on the call's defaults for the name rule and reference
  // moment.
  for (int64_t s : {0LL, 951782400LL, 1714979289LL, 4102444799LL}) {
    EXPECT_EQ(util::ParseHTTPDate(util::FormatHTTPDate(at(s))), sys_seconds(seconds(s))) << s;
  }
}

}  // namespace
