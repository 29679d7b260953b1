// The Range header against a representation's size.
#include "desktop/http/byte_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using desktop::ByteRange;
using desktop::RangeFault;

// Each case pairs a Range header and a size with the ranges wanted, as start and length, or the
// fault wanted. For example, "bytes=-10" of 100 is the last ten bytes, {90, 10}. A header that is
// empty or names another unit gives no ranges and no fault.
TEST(ParseRange, Cases) {
  using R = std::vector<ByteRange>;
  // An end at the top of uint64_t is clamped to the last byte like any other end past the size,
  // giving {0, 100}.
  const uint64_t kHuge = UINT64_MAX;
  struct Case {
    std::string header;
    uint64_t size;
    R want;
    // Empty when the parse should succeed. A satisfiable range beside an unsatisfiable one still
    // succeeds and keeps only the good one, as "bytes=0-9,100-200" does.
    std::optional<RangeFault> fault;
  } cases[] = {
      {"", 100, {}, {}},
      {"items=0-5", 100, {}, {}},
      {"Bytes=0-0", 100, {{0, 1}}, {}},
      {"bytes=0-9", 100, {{0, 10}}, {}},
      {"bytes=90-", 100, {{90, 10}}, {}},
      {"bytes=-10", 100, {{90, 10}}, {}},
      {"bytes=-1000", 100, {{0, 100}}, {}},
      {"bytes=95-1000", 100, {{95, 5}}, {}},
      {"bytes=0-99999999999999999999999", 100, {{0, 100}}, {}},
      {"bytes=-99999999999999999999999", 100, {{0, 100}}, {}},
      {"bytes= 1-2 ,, 5-6 ,", 100, {{1, 2}, {5, 2}}, {}},
      {"bytes=50-59,0-9", 100, {{50, 10}, {0, 10}}, {}},
      {"bytes=0-9,100-200", 100, {{0, 10}}, {}},
      {"bytes=100-", 100, {}, RangeFault::Unsatisfiable},
      {"bytes=99999999999999999999999-", 100, {}, RangeFault::Unsatisfiable},
      {"bytes=-0", 100, {}, RangeFault::Unsatisfiable},
      {"bytes=0-0", 0, {}, RangeFault::Unsatisfiable},
      {"bytes=-5", 0, {}, RangeFault::Unsatisfiable},
      {"bytes=5-2", 100, {}, RangeFault::Malformed},
      {"bytes=abc", 100, {}, RangeFault::Malformed},
      {"bytes=1-2-3", 100, {}, RangeFault::Malformed},
      {"bytes=-", 100, {}, RangeFault::Malformed},
      {"bytes=", 100, {}, RangeFault::Malformed},
      {"bytes=,", 100, {}, RangeFault::Malformed},
      {"bytes=0-1,x", 100, {}, RangeFault::Malformed},
      {"bytes=+1-2", 100, {}, RangeFault::Malformed},
      {"bytes", 100, {}, RangeFault::Malformed},
      {"bytes=0-" + std::to_string(kHuge), 100, {{0, 100}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    auto got = desktop::ParseRange(c.header, c.size);
    // The fault cases assert there is no value before error() is read.
    if (c.fault) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.fault);
    } else {
      ASSERT_TRUE(got.has_value());
      // Comparing whole vectors checks the count and the order. Ranges stay in header order
      // ("50-59,0-9") and empty list elements are skipped.
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
