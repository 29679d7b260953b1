// The sync manager around its job frame: a new manager, busy while a job or a single fetch
// runs, the summary a finished job keeps, the ready set, the index hook, refused threads and
// the destructor.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

#include "manager_peer.h"
#include "manual_ticker.h"
#include "refuse_threads.h"
#include "syncer/manager.h"
#include "util/guard.h"
#include "util/json.h"
#include "wait.h"

namespace {

using syncer::ManagerPeer;
using syncertest::ManualTicker;

template <class T>
std::string doc(const T& v) {
  return util::Dump(nlohmann::ordered_json(v));
}

constexpr const char* kIdle =
    R"({"running":false,"kind":"","phase":"idle","total":0,"done":0,"firmwareTotal":0,"firmwareDone":0,)"
    R"("failed":0,"added":0,"updated":0,"removed":0,"failures":[],"bytesDone":0,"bytesTotal":0,"speed":0,)"
    R"("current":[],"throttledUntil":"0001-01-01T00:00:00Z","startedAt":"0001-01-01T00:00:00Z",)"
    R"("finishedAt":"0001-01-01T00:00:00Z"})";

// A manager whose speed sampler only ticks when told, so no figure changes behind a test's back.
class ManagerFrame : public ::testing::Test {
 protected:
  util::Context begin(syncer::JobKind kind) {
    auto ctx = ManagerPeer::begin(m_, kind);
    EXPECT_TRUE(ctx) << ctx.error().Message();
    return ctx ? *ctx : util::Context::Background();
  }

  ManualTicker ticker_;  // outlives the manager's sampler
  syncer::Manager m_{nullptr, {.Tick = ticker_.Fn()}};
};

TEST(NewManager, IsIdle) {
  auto m = syncer::New(nullptr);
  EXPECT_EQ(m->Client, nullptr);
  EXPECT_EQ(m->CatalogWorkers, 8);
  EXPECT_EQ(m->FirmwareWorkers, 2);
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(doc(m->Snapshot()), kIdle);
  EXPECT_EQ(doc(m->Update()), R"({"checking":false,"available":false,"changes":0,"checkedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(doc(m->Fetch()), R"({"running":false,"done":false,"throttledUntil":"0001-01-01T00:00:00Z"})");
  auto ready = m->Ready();
  EXPECT_TRUE(ready.Slugs.empty());
  EXPECT_EQ(ready.Version, 0);
}

TEST(NewManager, SecondTickerEndsWithTheJob) {
  // The production sampler sleeps a second between ticks; finishing must not wait for it.
  auto m = syncer::New(nullptr);
  auto ctx = ManagerPeer::begin(*m, syncer::JobKind::Sync);
  ASSERT_TRUE(ctx);
  ManagerPeer::finish(*m, syncer::Phase::Done);
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(m->Snapshot().Phase, syncer::Phase::Done);
}

TEST_F(ManagerFrame, BusyWhileAJobOrASingleFetchRuns) {
  auto ctx = begin(syncer::JobKind::Sync);
  std::string running = doc(m_.Snapshot());
  for (syncer::JobKind kind : {syncer::JobKind::Sync, syncer::JobKind::Move}) {
    auto again = ManagerPeer::begin(m_, kind);
    ASSERT_FALSE(again) << syncer::Name(kind);
    EXPECT_TRUE(again.error().Is(syncer::ErrBusy));
    EXPECT_EQ(again.error().Message(), "busy");
  }
  EXPECT_EQ(doc(m_.Snapshot()), running);
  EXPECT_FALSE(ctx.Done());
  ManagerPeer::finish(m_, syncer::Phase::Done);

  syncer::ManagerPeer::setFetch(m_, {.Slug = "tetris", .Running = true});
  std::string finished = doc(m_.Snapshot());
  auto refused = ManagerPeer::begin(m_, syncer::JobKind::Move);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(syncer::ErrBusy));
  EXPECT_EQ(doc(m_.Snapshot()), finished);
  EXPECT_EQ(doc(m_.Fetch()), R"({"slug":"tetris","running":true,"done":false,"throttledUntil":"0001-01-01T00:00:00Z"})");

  // A fetch that has ended no longer blocks.
  syncer::ManagerPeer::setFetch(m_, {.Slug = "tetris", .Done = true});
  begin(syncer::JobKind::Move);
  ManagerPeer::finish(m_, syncer::Phase::Done);
}

TEST_F(ManagerFrame, FinishKeepsTheSummary) {
  auto ctx = begin(syncer::JobKind::Sync);
  auto throttled = util::Time::Now();
  ManagerPeer::set(m_, [&](syncer::State& s) {
    s.Phase = syncer::Phase::Firmware;
    s.Total = 4;
    s.Done = 3;
    s.FirmwareTotal = 4;
    s.FirmwareDone = 3;
    s.Failed = 1;
    s.Added = 1;
    s.Updated = 1;
    s.Removed = 2;
    s.Failures = {{.Slug = "a", .Title = {.Zh = "甲", .En = "A"}, .Error = "status 500"}};
    s.BytesTotal = 4096;
    s.Speed = 123.5;
    s.Current = {"乙"};
    s.ThrottledUntil = throttled;
  });
  ManagerPeer::firmware(m_).Open();
  ManagerPeer::addBytes(m_, 500);
  // A single fetch handed over to the firmware phase; finishing the job leaves it alone.
  ManagerPeer::setFetch(m_, {.Slug = "b", .Running = true});

  ManagerPeer::finish(m_, syncer::Phase::Done);
  auto s = m_.Snapshot();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Kind, syncer::JobKind::Sync);
  EXPECT_EQ(s.Phase, syncer::Phase::Done);
  EXPECT_TRUE(!s.ErrorCode);
  EXPECT_TRUE(s.Error.empty());
  EXPECT_EQ(s.Total, 4);
  EXPECT_EQ(s.Done, 3);
  EXPECT_EQ(s.FirmwareTotal, 4);
  EXPECT_EQ(s.FirmwareDone, 3);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_EQ(s.Added, 1);
  EXPECT_EQ(s.Updated, 1);
  EXPECT_EQ(s.Removed, 2);
  ASSERT_EQ(s.Failures.size(), 1u);
  EXPECT_EQ(s.Failures[0].Slug, "a");
  EXPECT_EQ(s.BytesDone, 500);
  EXPECT_EQ(s.BytesTotal, 4096);
  EXPECT_EQ(s.Speed, 0);
  EXPECT_TRUE(s.Current.empty());
  EXPECT_TRUE(s.ThrottledUntil.IsZero());
  EXPECT_FALSE(s.FinishedAt.IsZero());
  EXPECT_GE(s.FinishedAt.Point(), s.StartedAt.Point());
  EXPECT_FALSE(ManagerPeer::firmware(m_).Offer("c")) << "the priority channel is closed";
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(m_.Fetch().Running);
  EXPECT_EQ(m_.Fetch().Slug, "b");
}

TEST_F(ManagerFrame, ReadySetInByteOrder) {
  // '-' < '.' < digits < '_' < letters.
  for (const char* slug : {"a-b", "a_b", "a9", "ab", "a.b", "a0", "b"}) ManagerPeer::markReady(m_, slug);
  auto ready = m_.Ready();
  EXPECT_EQ(ready.Slugs, (std::vector<std::string>{"a-b", "a.b", "a0", "a9", "a_b", "ab", "b"}));
  EXPECT_EQ(ready.Version, 7);
}

TEST_F(ManagerFrame, ReadyVersionCountsEveryChange) {
  ManagerPeer::markReady(m_, "snake");
  ManagerPeer::markReady(m_, "snake");
  auto ready = m_.Ready();
  EXPECT_EQ(ready.Slugs, std::vector<std::string>{"snake"});
  EXPECT_EQ(ready.Version, 2);

  m_.ResetReady();
  ready = m_.Ready();
  EXPECT_TRUE(ready.Slugs.empty());
  EXPECT_EQ(ready.Version, 3);
  m_.ResetReady();  // already empty
  EXPECT_EQ(m_.Ready().Version, 4);

  // Jobs leave the set alone.
  ManagerPeer::markReady(m_, "tetris");
  begin(syncer::JobKind::Sync);
  ManagerPeer::finish(m_, syncer::Phase::Done);
  EXPECT_EQ(m_.Ready().Slugs, std::vector<std::string>{"tetris"});
  EXPECT_EQ(m_.Ready().Version, 5);
}

TEST_F(ManagerFrame, IndexHookRunsWithoutTheLock) {
  ManagerPeer::callOnIndex(m_);  // no hook: nothing

  int calls = 0;
  // A hook that reads and changes the manager would deadlock if the lock were held.
  m_.OnIndex([&] {
    ++calls;
    EXPECT_FALSE(m_.Snapshot().Running);
    EXPECT_EQ(m_.Ready().Slugs, std::vector<std::string>{"snake"});
    m_.ResetReady();
  });
  ManagerPeer::markReady(m_, "snake");
  ManagerPeer::callOnIndex(m_);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(m_.Ready().Slugs.empty());

  int replaced = 0;
  m_.OnIndex([&] { ++replaced; });
  ManagerPeer::callOnIndex(m_);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(replaced, 1);
}

// Whoever replaces the hook (the server going away) may free what the old hook uses.
TEST_F(ManagerFrame, ReplacingTheHookWaitsForItsRunningCall) {
  for (int round = 0; round < 20; ++round) {
    std::latch entered{1}, proceed{1};
    std::atomic<bool> hookEnded{false}, setting{false}, endedFirst{false};
    m_.OnIndex([&] {
      entered.count_down();
      proceed.wait();
      hookEnded = true;
    });
    std::thread caller([&] { ManagerPeer::callOnIndex(m_); });
    entered.wait();
    std::thread setter([&] {
      setting = true;
      m_.OnIndex(nullptr);
      endedFirst = hookEnded.load();
    });
    ASSERT_TRUE(syncertest::waitFor([&] { return setting.load(); }));
    proceed.count_down();
    setter.join();
    caller.join();
    EXPECT_TRUE(endedFirst) << "round " << round;
  }
}

TEST_F(ManagerFrame, ARefusedThreadLeavesNoJobRunning) {
  // The sampler refused: the start changes nothing.
  {
    testthreads::Refusal refusal;
    auto st = m_.Start("/library");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(util::ErrFault)) << st.error().Message();
    EXPECT_EQ(refusal.refused(), 1);
  }
  EXPECT_EQ(doc(m_.Snapshot()), kIdle);

  // The job thread refused: the job that began has failed.
  {
    testthreads::Refusal refusal(1);
    auto st = m_.Start("/library");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(util::ErrFault)) << st.error().Message();
  }
  auto s = m_.Snapshot();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Kind, syncer::JobKind::Sync);
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Target);  // a sync ends with a code of its own
  EXPECT_EQ(s.Error.rfind("start a thread: ", 0), 0u) << s.Error;

  // Nothing is left busy.
  begin(syncer::JobKind::Move);
  ManagerPeer::finish(m_, syncer::Phase::Done);
  EXPECT_EQ(m_.Snapshot().Phase, syncer::Phase::Done);
}

TEST(ManagerLifetime, DestructorCancelsAndJoins) {
  ManualTicker ticker;
  std::atomic<bool> bodyEnded = false;
  util::Context ctx = util::Context::Background();
  {
    syncer::Manager m(nullptr, {.Tick = ticker.Fn()});
    auto begun = ManagerPeer::begin(m, syncer::JobKind::Move);
    ASSERT_TRUE(begun);
    ctx = *begun;
    ASSERT_TRUE(ManagerPeer::launch(m, [&m, &bodyEnded, ctx] {
      ctx.WaitDone();
      ManagerPeer::finish(m, syncer::Phase::Cancelled);
      bodyEnded = true;
    }));
    ticker.WaitWaiting(ctx);
  }
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(bodyEnded);
  EXPECT_TRUE(ticker.Ended(ctx));
}

TEST(ManagerLifetime, DestructorJoinsTheSamplerOfAJobWithoutThread) {
  ManualTicker ticker;
  util::Context ctx = util::Context::Background();
  {
    syncer::Manager m(nullptr, {.Tick = ticker.Fn()});
    auto begun = ManagerPeer::begin(m, syncer::JobKind::Sync);
    ASSERT_TRUE(begun);
    ctx = *begun;
  }
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ticker.Ended(ctx));
}

}  // namespace
