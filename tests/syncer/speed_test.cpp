// The speed sampler under a test-driven clock: the smoothing, a fresh start per job, and no
// figure written into a finished job or the one after it.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "manual_ticker.h"
#include "syncer/job_frame.h"
#include "support/poll.h"

namespace {

using syncertest::ManualTicker;

class Speed : public ::testing::Test {
 protected:
  util::Context begin() {
    auto ctx = frame_.Begin(syncer::JobKind::Sync);
    EXPECT_TRUE(ctx);
    return ctx ? *ctx : util::Context::Background();
  }
  double speed() const { return frame_.Snapshot().Speed; }

  ManualTicker ticker_;  // outlives the frame's samplers
  std::mutex mu_;
  syncer::JobFrame frame_{mu_, ticker_.Fn()};
};

TEST_F(Speed, SmoothsTheBytesOfEachTick) {
  auto ctx = begin();
  struct Step {
    int64_t bytes;  // added before the tick
    double speed;   // 0.7 × the last figure + 0.3 × the bytes of this tick
  };
  const Step steps[] = {{0, 0}, {1000, 300}, {2000, 810}, {0, 567}, {0, 396.9}, {100, 307.83}};
  for (const auto& st : steps) {
    frame_.Count(st.bytes);
    ticker_.Tick(ctx);
    EXPECT_DOUBLE_EQ(speed(), st.speed) << "after " << st.bytes;
  }
  frame_.Finish(syncer::Phase::Done);
  EXPECT_EQ(speed(), 0);
  EXPECT_TRUE(ticker_.Ended(ctx));
}

TEST_F(Speed, EachJobStartsFromZero) {
  auto first = begin();
  frame_.Count(1000);
  ticker_.Tick(first);
  ASSERT_DOUBLE_EQ(speed(), 300);
  frame_.Finish(syncer::Phase::Done);

  auto second = begin();
  EXPECT_EQ(speed(), 0);
  frame_.Count(500);
  ticker_.Tick(second);
  EXPECT_DOUBLE_EQ(speed(), 150);
  frame_.Finish(syncer::Phase::Done);
}

TEST_F(Speed, NoFigureAfterTheJobEnded) {
  auto ctx = begin();
  frame_.Count(1000);
  ticker_.Tick(ctx);
  ASSERT_DOUBLE_EQ(speed(), 300);

  // The next tick comes at the moment the job ends: the sampler wakes for it after finish has
  // stamped the end.
  ticker_.Pin(ctx);
  std::jthread finisher([this] { frame_.Finish(syncer::Phase::Done); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return !frame_.Running(); }));
  frame_.Count(5000);
  ticker_.Give(ctx);
  finisher.join();  // finish waits for the sampler

  auto s = frame_.Snapshot();
  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  EXPECT_EQ(s.Speed, 0);
}

TEST_F(Speed, NoFigureIntoTheNextJob) {
  auto first = begin();
  ticker_.WaitWaiting(first);
  ticker_.Pin(first);
  std::jthread finisher([this] { frame_.Finish(syncer::Phase::Done); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return !frame_.Running(); }));

  // The next job begins while the first job's sampler still holds a tick.
  auto second = begin();
  frame_.Count(1000);
  ticker_.Give(first);
  finisher.join();
  EXPECT_EQ(speed(), 0);

  // The second job's own sampler counts from the second begin.
  ticker_.Tick(second);
  EXPECT_DOUBLE_EQ(speed(), 300);
  frame_.Finish(syncer::Phase::Done);
}

}  // namespace
