#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

util::Time at(int64_t secs, int64_t nanos) {
  return util::Time(util::Time::Clock::time_point(duration_cast<util::Time::Clock::duration>(seconds(secs) + nanoseconds(nanos))));
}

class TimeFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(TimeFormat, ZeroTime) {
  EXPECT_EQ(util::FormatRFC3339UTC(util::Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(util::FormatRFC3339Local(util::Time()), "0001-01-01T00:00:00Z");
}

TEST_F(TimeFormat, FractionDropsTrailingZeros) {
  // 2026-12-12T14:05:08Z
  EXPECT_EQ(util::FormatRFC3339UTC(at(1797084308, 0)), "2026-12-12T14:05:08Z");
  EXPECT_EQ(util::FormatRFC3339UTC(at(1797084308, 500000000)), "2026-12-12T14:05:08.5Z");
  EXPECT_EQ(util::FormatRFC3339UTC(at(1797084308, 123456789)), "2026-12-12T14:05:08.123456789Z");
  EXPECT_EQ(util::FormatRFC3339UTC(at(1797084308, 1000)), "2026-12-12T14:05:08.000001Z");
}

TEST_F(TimeFormat, LocalCarriesItsOffset) {
  zone("Asia/Shanghai");
  EXPECT_EQ(util::FormatRFC3339Local(at(1797084308, 250000000)), "2026-12-12T22:05:08.25+08:00");
  zone("America/New_York");
  EXPECT_EQ(util::FormatRFC3339Local(at(1797084308, 0)), "2026-12-12T09:05:08-05:00");
  zone("UTC");
  EXPECT_EQ(util::FormatRFC3339Local(at(1797084308, 0)), "2026-12-12T14:05:08Z");
}

}  // namespace
