// Pages mapped for a buffer: whole pages, and gone from the process as soon as the buffer is.
#include "platform/pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "mapped.h"

namespace {

using platform::Pages;

TEST(Pages, AMappingTakesWholePagesAndLeavesWithItsOwner) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    size_t bytes, size;
  } cases[] = {{1, page}, {page, page}, {page + 1, 2 * page}, {40 * page - 3, 40 * page}};
  for (const auto& c : cases) {
    SCOPED_TRACE("a mapping of " + std::to_string(c.bytes) + " bytes");
    EXPECT_EQ(Pages::SizeFor(c.bytes), c.size);
    auto pages = Pages::Map(c.bytes);
    ASSERT_TRUE(pages.has_value()) << pages.error().Message();
    ASSERT_EQ(pages->Size(), c.size);
    const char* at = pages->Data();
    EXPECT_EQ(at[0] + at[c.size - 1], 0);
    pages->Data()[c.size - 1] = 'x';

    // Moved, the mapping stays where it is, with its new owner alone.
    Pages moved = std::move(*pages);
    EXPECT_EQ(pages->Data(), nullptr);
    EXPECT_EQ(pages->Size(), 0u);
    EXPECT_EQ(moved.Data(), at);
    EXPECT_EQ(moved.Data()[c.size - 1], 'x');
    EXPECT_TRUE(testsupport::AnyPageMapped(at, c.size));

    // Replaced, or gone, it is unmapped at once.
    moved = Pages();
    EXPECT_FALSE(testsupport::AnyPageMapped(at, c.size));
  }
  auto none = Pages::Map(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Data(), nullptr);
  EXPECT_FALSE(Pages::SizeFor(SIZE_MAX).has_value());
  EXPECT_FALSE(Pages::Map(SIZE_MAX).has_value());
}

}  // namespace
