// The sync manager around its job frame, through its public operations: a new manager, busy
// while a job runs, the index hook after a move, refused threads and the destructor.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "held_jobs.h"
#include "manual_ticker.h"
#include "refuse_threads.h"
#include "syncer/manager.h"
#include "state_doc.h"
#include "util/json.h"

namespace {

using syncertest::doc;
using syncertest::kIdle;

namespace fs = std::filesystem;
using syncertest::ManualTicker;

// A scratch folder of the test's own for the moves that keep the manager busy.
fs::path scratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fs::path(::testing::TempDir()) /
         ("manager-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
}

// A manager whose speed sampler only ticks when told, so no figure changes behind a test's back.
class ManagerFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  ManualTicker ticker_;  // outlives the manager's sampler
  syncer::Manager m_{nullptr, {.Tick = ticker_.Fn()}};
  const fs::path scratch_ = scratchDir();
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

TEST_F(ManagerFrame, BusyWhileAJobRuns) {
  syncertest::HeldMove move(m_, scratch_);
  std::string running = doc(m_.Snapshot());
  auto sync = m_.Start("/library");
  ASSERT_FALSE(sync);
  EXPECT_TRUE(sync.error().Is(syncer::ErrBusy));
  EXPECT_EQ(sync.error().Message(), "busy");
  auto other = m_.Move((scratch_ / "a").string(), (scratch_ / "b").string(), [] { return util::Status{}; });
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(syncer::ErrBusy));
  EXPECT_EQ(doc(m_.Snapshot()), running);
  move.Release();
  EXPECT_EQ(m_.Snapshot().Phase, syncer::Phase::Done);
  EXPECT_FALSE(fs::exists(scratch_ / "b"));
}

// A hook that reads and changes the manager would deadlock if its lock were held; a move
// leaves the ready set alone.
TEST_F(ManagerFrame, IndexHookAfterAMoveRunsWithoutTheLock) {
  syncertest::HeldMove(m_, scratch_ / "first").Release();  // no hook: nothing
  m_.ResetReady();

  int calls = 0;
  m_.OnIndex([&] {
    ++calls;
    EXPECT_EQ(m_.Snapshot().Kind, syncer::JobKind::Move);
    EXPECT_EQ(m_.Ready().Version, 1);
    m_.ResetReady();
  });
  syncertest::HeldMove(m_, scratch_ / "second").Release();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m_.Ready().Version, 2);

  int replaced = 0;
  m_.OnIndex([&] { ++replaced; });
  syncertest::HeldMove(m_, scratch_ / "third").Release();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(m_.Ready().Version, 2);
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
  syncertest::HeldMove(m_, scratch_).Release();
  EXPECT_EQ(m_.Snapshot().Phase, syncer::Phase::Done);
}

// The job's context, taken from the first tick of its sampler.
class SeenContext {
 public:
  syncer::SpeedTick Wrap(syncer::SpeedTick tick) {
    return [this, tick = std::move(tick)](const util::Context& ctx) {
      {
        std::lock_guard lock(mu_);
        if (!ctx_) ctx_ = ctx;
      }
      cv_.notify_all();
      return tick(ctx);
    };
  }
  util::Context Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ctx_.has_value(); });
    return *ctx_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<util::Context> ctx_;
};

TEST(ManagerLifetime, DestructorCancelsAndJoins) {
  const fs::path scratch = scratchDir();
  fs::create_directories(scratch / "from");
  ManualTicker ticker;
  SeenContext seen;
  std::atomic<bool> bodyEnded = false;
  util::Context ctx = util::Context::Background();
  {
    syncer::Manager m(nullptr, {.Tick = seen.Wrap(ticker.Fn())});
    // A move whose commit lasts until the job is cancelled.
    ASSERT_TRUE(m.Move((scratch / "from").string(), (scratch / "to").string(), [&] {
      seen.Wait().WaitDone();
      bodyEnded = true;
      return util::Status{};
    }));
    ctx = seen.Wait();
    ticker.WaitWaiting(ctx);
  }
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(bodyEnded);
  EXPECT_TRUE(ticker.Ended(ctx));
  fs::remove_all(scratch);
}

}  // namespace
