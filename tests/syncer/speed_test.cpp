// The speed sampler under a test-driven clock: the smoothing, a fresh start per job, and no
// figure written into a finished job or the one after it.
#include <gtest/gtest.h>

#include <thread>

#include "manager_peer.h"
#include "manual_ticker.h"
#include "syncer/manager.h"
#include "wait.h"

namespace {

using syncer::ManagerPeer;
using syncertest::ManualTicker;
using syncertest::waitFor;

class Speed : public ::testing::Test {
 protected:
  util::Context begin() {
    auto ctx = ManagerPeer::begin(m_, syncer::JobKind::Sync);
    EXPECT_TRUE(ctx);
    return ctx ? *ctx : util::Context::Background();
  }
  double speed() const { return m_.Snapshot().Speed; }

  ManualTicker ticker_;
  syncer::Manager m_{nullptr, {.Tick = ticker_.Fn()}};
};

TEST_F(Speed, SmoothsTheBytesOfEachTick) {
  auto ctx = begin();
  struct Step {
    int64_t bytes;  // added before the tick
    double speed;   // 0.7 × the last figure + 0.3 × the bytes of this tick
  };
  const Step steps[] = {{0, 0}, {1000, 300}, {2000, 810}, {0, 567}, {0, 396.9}, {100, 307.83}};
  for (const auto& st : steps) {
    ManagerPeer::addBytes(m_, st.bytes);
    ticker_.Tick(ctx);
    EXPECT_DOUBLE_EQ(speed(), st.speed) << "after " << st.bytes;
  }
  ManagerPeer::finish(m_, syncer::Phase::Done);
  EXPECT_EQ(speed(), 0);
  EXPECT_TRUE(ticker_.Ended(ctx));
}

TEST_F(Speed, EachJobStartsFromZero) {
  auto first = begin();
  ManagerPeer::addBytes(m_, 1000);
  ticker_.Tick(first);
  ASSERT_DOUBLE_EQ(speed(), 300);
  ManagerPeer::finish(m_, syncer::Phase::Done);

  auto second = begin();
  EXPECT_EQ(speed(), 0);
  ManagerPeer::addBytes(m_, 500);
  ticker_.Tick(second);
  EXPECT_DOUBLE_EQ(speed(), 150);
  ManagerPeer::finish(m_, syncer::Phase::Done);
}

TEST_F(Speed, NoFigureAfterTheJobEnded) {
  auto ctx = begin();
  ManagerPeer::addBytes(m_, 1000);
  ticker_.Tick(ctx);
  ASSERT_DOUBLE_EQ(speed(), 300);

  // The next tick comes at the moment the job ends: the sampler wakes for it after finish has
  // stamped the end.
  ticker_.Pin(ctx);
  std::jthread finisher([this] { ManagerPeer::finish(m_, syncer::Phase::Done); });
  ASSERT_TRUE(waitFor([&] { return !m_.Running(); }));
  ManagerPeer::addBytes(m_, 5000);
  ticker_.Give(ctx);
  finisher.join();  // finish waits for the sampler

  auto s = m_.Snapshot();
  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  EXPECT_EQ(s.Speed, 0);
}

TEST_F(Speed, NoFigureIntoTheNextJob) {
  auto first = begin();
  ticker_.WaitWaiting(first);
  ticker_.Pin(first);
  std::jthread finisher([this] { ManagerPeer::finish(m_, syncer::Phase::Done); });
  ASSERT_TRUE(waitFor([&] { return !m_.Running(); }));

  // The next job begins while the first job's sampler still holds a tick.
  auto second = begin();
  ManagerPeer::addBytes(m_, 1000);
  ticker_.Give(first);
  finisher.join();
  EXPECT_EQ(speed(), 0);

  // The second job's own sampler counts from the second begin.
  ticker_.Tick(second);
  EXPECT_DOUBLE_EQ(speed(), 300);
  ManagerPeer::finish(m_, syncer::Phase::Done);
}

}  // namespace
