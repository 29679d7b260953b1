/*
 * Checks util::Time's RFC 3339 text. The UTC formatter writes Z and a fraction without trailing
 * zeros, and the local one writes the offset of the zone set through the fixture's zone().
 * ParseRFC3339 reads back what the formatters write and equates offsets that name one instant.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include "scoped_env.h"

namespace {

using namespace std::chrono;

// Builds a Time from seconds and nanoseconds past the clock's epoch, cast to the clock's own
// duration; negative seconds give instants before it.
util::Time at(int64_t secs, int64_t nanos) {
  return util::Time(util::Time::Clock::time_point(duration_cast<util::Time::Clock::duration>(seconds(secs) + nanoseconds(nanos))));
}

class TimeFormat : public ::testing::Test {
 protected:
  void zone(const char* tz) { zone_.Set(tz); }
  testenv::ScopedZone zone_;
};

TEST_F(TimeFormat, ZeroTime) {
  EXPECT_EQ(util::FormatRFC3339UTC(util::Time()), "0001-01-01T00:00:00Z");
  // The zero Time prints the same fixed text from both formatters, with no offset.
  EXPECT_EQ(util::FormatRFC3339Local(util::Time()), "0001-01-01T00:00:00Z");
}

TEST_F(TimeFormat, FractionDropsTrailingZeros) {
  // 2026-12-12T14:05:08Z
  EXPECT_EQ(util::FormatRFC3339UTC(at(1797084308, 0)), "2026-12-12T14:05:08Z");
  EXPECT_EQ(util::FormatRFC3339UTC(at(1797084308, 500000000)), "2026-12-12T14:05:08.5Z");
  EXPECT_EQ(util::FormatRFC3339UTC(at(1797084308, 123456789)), "2026-12-12T14:05:08.123456789Z");
  // 1000 ns keeps six fraction digits: only trailing zeros are cut, and leading ones stay.
  EXPECT_EQ(util::FormatRFC3339UTC(at(1797084308, 1000)), "2026-12-12T14:05:08.000001Z");
}

TEST_F(TimeFormat, LocalCarriesItsOffset) {
  zone("Asia/Shanghai");
  EXPECT_EQ(util::FormatRFC3339Local(at(1797084308, 250000000)), "2026-12-12T22:05:08.25+08:00");
  zone("America/New_York");
  EXPECT_EQ(util::FormatRFC3339Local(at(1797084308, 0)), "2026-12-12T09:05:08-05:00");
  zone("UTC");
  // A zone with no offset makes the local form write Z, not +00:00.
  EXPECT_EQ(util::FormatRFC3339Local(at(1797084308, 0)), "2026-12-12T14:05:08Z");
}

TEST(ParseRFC3339, ReadsWhatTheFormattersWrite) {
  const util::Time times[] = {util::Time(), at(1797084308, 0), at(1797084308, 500000000), at(1797084308, 123456789),
                              at(-86400 * 365, 1000), at(0, 0)};
  for (const auto& t : times) {
    auto text = util::FormatRFC3339UTC(t);
    auto back = util::ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Message();
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(ParseRFC3339, OffsetsNameTheSameInstant) {
  struct Case {
    const char* text;
    util::Time want;
  } cases[] = {
      {"2026-12-12T22:05:08.25+08:00", at(1797084308, 250000000)},
      {"2026-12-12T09:05:08-05:00", at(1797084308, 0)},
      {"2026-12-12T14:05:08.000000001Z", at(1797084308, 1)},
      {"2024-02-29T00:00:00Z", at(1709164800, 0)},
      // The zero time's instant with another offset is still unset.
      {"0001-01-01T08:00:00+08:00", util::Time()},
  };
  for (const auto& c : cases) {
    auto got = util::ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Refused are a lowercase t or z, a space for T, a missing zone, an empty or ten-digit fraction,
// an offset without a colon or of 24 hours, out-of-range fields, leap seconds, a non-leap February
// 29 and a sign before the year.
TEST(ParseRFC3339, RefusesWhatIsNotRFC3339) {
  const char* bad[] = {
      "",
      "2026-12-12",
      "2026-12-12 14:05:08Z",
      "2026-12-12t14:05:08Z",
      "2026-12-12T14:05:08",
      "2026-12-12T14:05:08z",
      "2026-12-12T14:05:08Zjunk",
      "2026-12-12T14:05:08.Z",
      "2026-12-12T14:05:08.1234567891Z",
      "2026-12-12T14:05:08+0800",
      "2026-12-12T14:05:08+24:00",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-12T24:00:00Z",
      "2026-12-12T14:60:00Z",
      "2026-12-12T14:05:60Z",
      "+026-12-12T14:05:08Z",
      "1500-01-01T00:00:00Z",  // beyond what the clock holds
  };
  for (const char* text : bad) {
    auto got = util::ParseRFC3339(text);
    ASSERT_FALSE(got.has_value()) << text;
    // rfind at position 0 checks that the message begins with parsing time, the quoted input and a
    // colon.
    EXPECT_EQ(got.error().Message().rfind(std::string("parsing time \"") + text + "\": ", 0), 0u)
        << got.error().Message();
  }
}

}  // namespace
