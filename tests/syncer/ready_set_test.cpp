// The ready set and the index hook on their own faces.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "syncer/index_hook.h"
#include "syncer/ready_set.h"
#include "support/poll.h"

namespace {

// Mark keeps the slugs sorted by plain byte value, so each punctuation mark lands where its
// character code puts it relative to digits and letters, and the seven distinct marks raise the
// version to seven.
TEST(ReadySet, InByteOrder) {
  syncer::ReadySet ready;
  EXPECT_TRUE(ready.List().Slugs.empty());
  EXPECT_EQ(ready.List().Version, 0);
  // '-' < '.' < digits < '_' < letters.
  for (const char* slug : {"a-b", "a_b", "a9", "ab", "a.b", "a0", "b"}) ready.Mark(slug);
  auto list = ready.List();
  EXPECT_EQ(list.Slugs, (std::vector<std::string>{"a-b", "a.b", "a0", "a9", "a_b", "ab", "b"}));
  EXPECT_EQ(list.Version, 7);
}

TEST(ReadySet, VersionCountsEveryChange) {
  syncer::ReadySet ready;
  ready.Mark("snake");
  // Marking a slug that is already present keeps a single entry but still counts as a change,
  // which is why the version below is two, not one.
  ready.Mark("snake");
  auto list = ready.List();
  EXPECT_EQ(list.Slugs, std::vector<std::string>{"snake"});
  EXPECT_EQ(list.Version, 2);

  ready.Reset();
  list = ready.List();
  EXPECT_TRUE(list.Slugs.empty());
  EXPECT_EQ(list.Version, 3);
  // Reset counts as a change even when it removes nothing, so an empty set's version still grows.
  ready.Reset();  // already empty
  EXPECT_EQ(ready.List().Version, 4);
}

TEST(IndexHook, CallsTheHookSetLast) {
  syncer::IndexHook hook;
  hook.Call();  // no hook: nothing
  int first = 0, second = 0;
  hook.Set([&] { ++first; });
  hook.Call();
  hook.Set([&] { ++second; });
  hook.Call();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // Setting a null hook clears it, so the later Call runs nothing and second stays at one.
  hook.Set(nullptr);
  hook.Call();
  EXPECT_EQ(second, 1);
}

// Whoever replaces the hook (the server going away) may free what the old hook uses.
TEST(IndexHook, ReplacingTheHookWaitsForItsRunningCall) {
  syncer::IndexHook hook;
  // Twenty rounds raise the chance that some round catches Set while the hook is still blocked on
  // proceed.
  for (int round = 0; round < 20; ++round) {
    std::latch entered{1}, proceed{1};
    // endedFirst records whether the hook had finished by the time Set(nullptr) returned; every
    // round must see true.
    std::atomic<bool> hookEnded{false}, setting{false}, endedFirst{false};
    hook.Set([&] {
      entered.count_down();
      proceed.wait();
      hookEnded = true;
    });
    std::thread caller([&] { hook.Call(); });
    // Waiting on entered makes sure Call is inside the hook before the setter thread starts.
    entered.wait();
    std::thread setter([&] {
      setting = true;
      hook.Set(nullptr);
      endedFirst = hookEnded.load();
    });
    // setting only shows that the setter thread has started; proceed is then released so the hook
    // can end, and a Set that did not wait would read hookEnded as false.
    ASSERT_TRUE(testsupport::WaitFor([&] { return setting.load(); }));
    proceed.count_down();
    setter.join();
    caller.join();
    EXPECT_TRUE(endedFirst) << "round " << round;
  }
}

}  // namespace
