// The threads that answer the web view: a request that waits never holds up the others, and
// requests beyond the limit wait for a free thread instead of being lost.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "window/request_threads.h"

namespace window {
namespace {

TEST(RequestThreads, AWaitingRequestDoesNotHoldUpTheNext) {
  RequestThreads threads(4);
  std::promise<void> chosen;
  auto chooser = chosen.get_future().share();
  std::promise<void> firstWaits;
  ASSERT_TRUE(threads.Post([&firstWaits, chooser] {
    firstWaits.set_value();
    chooser.wait();  // a folder chooser open on the main thread
  }));
  firstWaits.get_future().wait();
  std::promise<int> answered;
  ASSERT_TRUE(threads.Post([&answered] { answered.set_value(200); }));
  EXPECT_EQ(answered.get_future().get(), 200);
  chosen.set_value();
}

TEST(RequestThreads, BeyondTheLimitRequestsWaitInLineAndAllAreAnswered) {
  constexpr int kLimit = 2, kRequests = 12;
  RequestThreads threads(kLimit);
  std::promise<void> open;
  auto gate = open.get_future().share();
  std::atomic<int> running{0}, most{0}, done{0};
  std::latch finished(kRequests);
  for (int i = 0; i < kRequests; i++) {
    ASSERT_TRUE(threads.Post([&, gate] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      --running;
      ++done;
      finished.count_down();
    }));
  }
  open.set_value();
  finished.wait();
  EXPECT_EQ(done.load(), kRequests);
  EXPECT_LE(most.load(), kLimit);
}

TEST(RequestThreads, GoingAwayWaitsForTheWorkInProgress) {
  std::atomic<bool> ended{false};
  std::promise<void> started;
  {
    RequestThreads threads(1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    ASSERT_TRUE(threads.Post([&, gate] {
      started.set_value();
      gate.wait();
      ended = true;
    }));
    started.get_future().wait();
    release.set_value();
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace window
