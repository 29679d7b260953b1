// HTTP dates: one written form, three read forms, nothing else accepted.
#include "desktop/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

// Builds a util::Time a whole number of seconds past the clock's epoch.
util::Time at(int64_t secs) { return util::Time(util::Time::Clock::time_point(std::chrono::seconds(secs))); }

TEST(HTTPDate, WritesWholeSecondsInGMT) {
  EXPECT_EQ(desktop::FormatHTTPDate(at(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // 999 ms past the second still formats as that second, and TruncateToSeconds drops the fraction
  // to give back the whole second.
  auto withFraction = util::Time(at(784111777).Point() + std::chrono::milliseconds(999));
  EXPECT_EQ(desktop::FormatHTTPDate(withFraction), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(desktop::TruncateToSeconds(withFraction), at(784111777));
  EXPECT_EQ(desktop::FormatHTTPDate(at(1709251199)), "Thu, 29 Feb 2024 23:59:59 GMT");
}

// The first three cases are one instant in the three accepted forms. The refusals cover another
// zone name, an unpadded day, a trailing blank, a day the month lacks, hour 24, lowercase names
// and the ISO form.
TEST(HTTPDate, ReadsTheThreeFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Wednesday, 01-Jan-31 00:00:00 GMT", 1924992000},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = desktop::ParseHTTPDate(c.text);
    // Presence is asserted first, so *got is read only when a value is both wanted and present.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, at(*c.want));
    }
  }
}

TEST(HTTPDate, RoundTrips) {
  // Formatting then parsing must give back the same instant for each value, zero included.
  for (int64_t s : {0LL, 951782400LL, 1714979289LL, 4102444799LL}) {
    EXPECT_EQ(desktop::ParseHTTPDate(desktop::FormatHTTPDate(at(s))), at(s)) << s;
  }
}

}  // namespace
