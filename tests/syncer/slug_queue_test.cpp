// The priority queue of slugs: room for 32, oldest first, never blocking.
#include <gtest/gtest.h>

#include <string>

#include "syncer/slug_queue.h"

namespace {

TEST(SlugQueue, FullAtItsRoomAndOldestFirst) {
  syncer::SlugQueue q;
  EXPECT_EQ(q.TryPop(), std::nullopt);
  for (size_t i = 0; i < syncer::kPriorityRoom; ++i) EXPECT_TRUE(q.TryPush("p" + std::to_string(i))) << i;
  EXPECT_FALSE(q.TryPush("late"));
  EXPECT_EQ(q.TryPop(), "p0");
  EXPECT_TRUE(q.TryPush("again"));  // one place freed
  for (size_t i = 1; i < syncer::kPriorityRoom; ++i) EXPECT_EQ(q.TryPop(), "p" + std::to_string(i));
  EXPECT_EQ(q.TryPop(), "again");
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

}  // namespace
