/*
 * Checks cancellation contexts: an end flows from a parent to its derived contexts but never
 * upward, Err tells a cancel from a deadline, and Sleep and WaitDone return early on an end or a
 * stop request.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenNotParents) {
  auto root = util::Context::Background();
  auto parent = root.WithCancel();
  auto child = parent.WithCancel();
  EXPECT_FALSE(child.Done());
  child.Cancel();
  EXPECT_TRUE(child.Err()->Is(util::ErrCanceled));
  EXPECT_FALSE(parent.Done());
  // Its own hour is far off, but it still ends with its parent.
  auto other = parent.WithTimeout(1h);
  parent.Cancel();
  EXPECT_TRUE(other.Done());
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineIsInheritedAndReported) {
  // A zero timeout has already expired when the context is made.
  auto ctx = util::Context::Background().WithTimeout(0s);
  EXPECT_TRUE(ctx.Err()->Is(util::ErrDeadlineExceeded));
  auto child = ctx.WithTimeout(1h);
  EXPECT_TRUE(child.Done());  // the earlier parent deadline holds
}

TEST(Context, SleepAndWaitWakeOnCancel) {
  auto ctx = util::Context::Background().WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // Woken by the cancel after about 20 ms, Sleep reports false.
  EXPECT_FALSE(ctx.Sleep(1h));
  EXPECT_TRUE(ctx.WaitDone());
}

TEST(Context, SleepCompletesWithoutCancel) { EXPECT_TRUE(util::Context::Background().Sleep(1ms)); }

TEST(Context, WaitDoneGivesUpOnStop) {
  auto ctx = util::Context::Background().WithCancel();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_FALSE(ctx.WaitDone(stop.get_token()));
}

}  // namespace
