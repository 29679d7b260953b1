// The job frame on its own: Begin and its refusals, the finishing step and Stop, the byte
// counter and what a new job's sampler can read of it, Cancel, faults, and the job thread.
#include "syncer/job_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "manual_ticker.h"
#include "refuse_threads.h"
#include "state_doc.h"
#include "util/json.h"
#include "support/poll.h"

namespace {

using syncertest::doc;
using syncertest::kIdle;

// A frame whose speed sampler only ticks when told, so no figure changes behind a test's back.
class Frame : public ::testing::Test {
 protected:
  // When Begin refuses, the test fails with its message, and a background context is returned so
  // the test can go on.
  util::Context begin(syncer::JobKind kind) {
    auto ctx = frame_.Begin(kind);
    EXPECT_TRUE(ctx) << ctx.error().Message();
    return ctx ? *ctx : util::Context::Background();
  }

  // Members are destroyed in reverse order, so frame_, declared last, goes before the ticker and
  // the mutex it refers to.
  syncertest::ManualTicker ticker_;  // outlives the frame's sampler
  std::mutex mu_;
  // The frame shares mu_ with its owner and gets a tick function for its speed sampler.
  syncer::JobFrame frame_{mu_, ticker_.Fn()};
};


// Each sampler reads the counter once, at its first tick, and ends there.
class FirstReadings {
 public:
  // The sampler may run on its own thread while the test calls Readings, so each reading is stored
  // under mu_. Returning false ends the sampler after this one tick.
  syncer::SpeedTick Tick() {
    return [this](const util::Context&) {
      std::lock_guard lock(mu_);
      readings_.push_back(frame_->Bytes());
      testthreads::HeldStart::Started();
      return false;
    };
  }
  // Must be called before the first Begin, since the tick reads frame_ without checking it.
  void Watch(const syncer::JobFrame& frame) { frame_ = &frame; }
  std::vector<int64_t> Readings() {
    std::lock_guard lock(mu_);
    return readings_;
  }

 private:
  std::mutex mu_;
  const syncer::JobFrame* frame_ = nullptr;
  std::vector<int64_t> readings_;
};

TEST(JobFrameBegin, TheSamplerNeverReadsTheLastJobsBytes) {
  FirstReadings sampler;
  std::mutex mu;
  syncer::JobFrame frame(mu, sampler.Tick());
  sampler.Watch(frame);

  {
    testthreads::HeldStart held;  // its reading comes before the bytes below
    ASSERT_TRUE(frame.Begin(syncer::JobKind::Sync));
  }
  // Counted after the first job's only reading, so that reading stays 0.
  frame.Count(6000);
  frame.Finish(syncer::Phase::Done);
  // Finish leaves the byte count in place.
  ASSERT_EQ(frame.Snapshot().BytesDone, 6000);

  {
    // The next job's sampler runs before Begin goes on, as it may on a busy machine.
    testthreads::HeldStart held;
    // The counter still held 6000 before this Begin. The second reading of 0 shows it is cleared
    // before the new sampler can read it.
    ASSERT_TRUE(frame.Begin(syncer::JobKind::Move));
  }
  frame.Finish(syncer::Phase::Done);
  EXPECT_EQ(sampler.Readings(), (std::vector<int64_t>{0, 0})) << "a first reading of the last job's total";
}

TEST_F(Frame, BeginStartsAJobOfItsKind) {
  struct Case {
    syncer::JobKind kind;
    syncer::Phase phase;
  };
  // A sync starts in Listing and a move in Moving. Each job is finished before the loop begins the
  // next one.
  for (const Case& c : {Case{syncer::JobKind::Sync, syncer::Phase::Listing}, Case{syncer::JobKind::Move, syncer::Phase::Moving}}) {
    auto before = util::Time::Now();
    auto ctx = begin(c.kind);
    auto s = frame_.Snapshot();
    EXPECT_TRUE(s.Running) << syncer::Name(c.kind);
    EXPECT_TRUE(frame_.Running()) << syncer::Name(c.kind);
    EXPECT_EQ(s.Kind, c.kind);
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_GE(s.StartedAt.Point(), before.Point());
    EXPECT_TRUE(s.FinishedAt.IsZero());
    EXPECT_TRUE(s.ThrottledUntil.IsZero());
    EXPECT_FALSE(ctx.Done());
    frame_.Finish(syncer::Phase::Done);
  }
}

// A code is only kept together with an error. The cancelled case passes Network with no error and
// ends with neither code nor message.
TEST_F(Frame, FinishStoresCodeAndMessageOnlyWithAnError) {
  struct Case {
    const char* name;
    syncer::Phase phase;
    std::optional<util::Code> code;
    std::optional<util::Error> err;
    std::optional<util::Code> wantCode;
    const char* wantError;
  };
  const Case cases[] = {
      {"failed", syncer::Phase::Failed, util::Code::Target, util::Error::New("mkdir /lib/vovud: permission denied"),
       util::Code::Target, "mkdir /lib/vovud: permission denied"},
      {"code without error", syncer::Phase::Cancelled, util::Code::Network, std::nullopt, std::nullopt, ""},
      {"done", syncer::Phase::Done, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    begin(syncer::JobKind::Sync);
    frame_.Finish(c.phase, c.code, c.err);
    auto s = frame_.Snapshot();
    EXPECT_EQ(s.Phase, c.phase) << c.name;
    EXPECT_EQ(s.ErrorCode, c.wantCode) << c.name;
    EXPECT_EQ(s.Error, c.wantError) << c.name;
  }
}

TEST_F(Frame, FinishKeepsTheSummary) {
  auto ctx = begin(syncer::JobKind::Sync);
  auto throttled = util::Time::Now();
  // The job's figures are set while it runs, as a sync would, so the test can see which ones
  // Finish keeps.
  frame_.Set([&](syncer::State& s) {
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
  frame_.Count(500);

  // Finish keeps the counts, failures and bytes. It clears the live figures: Speed, Current and
  // ThrottledUntil. It also ends the job's context.
  frame_.Finish(syncer::Phase::Done);
  auto s = frame_.Snapshot();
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
  EXPECT_TRUE(ctx.Done());
}

TEST(JobFrameSampler, TheSecondTickerEndsWithTheJob) {
  // The production sampler sleeps a second between ticks; finishing must not wait for it.
  std::mutex mu;
  // An empty tick function means the frame uses its own once-a-second sampler. The test shows
  // Finish still returns and ends the context without waiting a full interval.
  syncer::JobFrame frame(mu, {});
  auto ctx = frame.Begin(syncer::JobKind::Sync);
  ASSERT_TRUE(ctx);
  frame.Finish(syncer::Phase::Done);
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(frame.Snapshot().Phase, syncer::Phase::Done);
}

TEST(JobFrameSampler, TheEndJoinsTheSamplerOfAJobWithoutThread) {
  syncertest::ManualTicker ticker;
  util::Context ctx = util::Context::Background();
  {
    std::mutex mu;
    syncer::JobFrame frame(mu, ticker.Fn());
    // The job is never launched, so only the frame's destructor, at the end of this scope, can end
    // it.
    auto begun = frame.Begin(syncer::JobKind::Sync);
    ASSERT_TRUE(begun);
    // The context is copied out so it can be checked after the frame is gone.
    ctx = *begun;
  }
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ticker.Ended(ctx));
}

TEST_F(Frame, StopTellsCancellationFromFailure) {
  struct Case {
    const char* name;
    bool cancel;
    syncer::Phase phase;
    std::optional<util::Code> code;
    const char* error;
  };
  const Case cases[] = {
      {"context ended", true, syncer::Phase::Cancelled, std::nullopt, ""},
      {"listing failed", false, syncer::Phase::Failed, util::Code::Network, "list plays: status 503"},
  };
  // Stop is given the same error in both cases. Only whether the context was cancelled decides
  // Cancelled with no message, or Failed with the code Stop picks and the error's text.
  for (const auto& c : cases) {
    auto ctx = begin(syncer::JobKind::Sync);
    if (c.cancel) frame_.Cancel();
    frame_.Stop(ctx, util::Error::New("list plays: status 503"));
    auto s = frame_.Snapshot();
    EXPECT_EQ(s.Phase, c.phase) << c.name;
    EXPECT_EQ(s.ErrorCode, c.code) << c.name;
    EXPECT_EQ(s.Error, c.error) << c.name;
  }
}

TEST_F(Frame, BeginClearsTheLastJob) {
  begin(syncer::JobKind::Sync);
  frame_.Set([](syncer::State& s) {
    s.Done = 7;
    s.Failed = 1;
    s.Failures = {{.Slug = "a"}};
    s.BytesTotal = 10;
  });
  // Leaves a failed job with an error code, message, counts and failures, for the next Begin to
  // clear.
  frame_.Finish(syncer::Phase::Failed, util::Code::Target, util::Error::New("write index: disk full"));
  ASSERT_EQ(frame_.Snapshot().ErrorCode, util::Code::Target);

  begin(syncer::JobKind::Sync);
  auto s = frame_.Snapshot();
  EXPECT_TRUE(!s.ErrorCode);
  EXPECT_TRUE(s.Error.empty());
  EXPECT_EQ(s.Done, 0);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_TRUE(s.Failures.empty());
  EXPECT_EQ(s.BytesTotal, 0);
  EXPECT_TRUE(s.FinishedAt.IsZero());
  frame_.Finish(syncer::Phase::Done);
  std::string text = doc(frame_.Snapshot());
  // After a clean finish the state document has no "error" member at all.
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
}

TEST_F(Frame, ByteCounterRunsUntilTheNextBegin) {
  begin(syncer::JobKind::Sync);
  frame_.Count(100);
  EXPECT_EQ(frame_.Snapshot().BytesDone, 100);
  frame_.Finish(syncer::Phase::Done);
  EXPECT_EQ(frame_.Snapshot().BytesDone, 100);
  // A single fetch after the job still counts.
  frame_.Count(50);
  EXPECT_EQ(frame_.Snapshot().BytesDone, 150);
  begin(syncer::JobKind::Move);
  EXPECT_EQ(frame_.Snapshot().BytesDone, 0);
  frame_.Finish(syncer::Phase::Done);
}

TEST_F(Frame, CancelReachesOnlyARunningJob) {
  // With no job running, Cancel leaves the idle document exactly as it was.
  frame_.Cancel();
  EXPECT_EQ(doc(frame_.Snapshot()), kIdle);

  auto first = begin(syncer::JobKind::Sync);
  frame_.Cancel();
  EXPECT_TRUE(first.Done());
  // Cancel only ends the context; the job stays Running until Stop reports Cancelled.
  EXPECT_TRUE(frame_.Running());  // the job itself ends through finish
  frame_.Stop(first, util::Error::New("unused"));
  EXPECT_EQ(frame_.Snapshot().Phase, syncer::Phase::Cancelled);

  // Right after a job ended: nothing changes, and the next job starts uncancelled.
  std::string ended = doc(frame_.Snapshot());
  frame_.Cancel();
  EXPECT_EQ(doc(frame_.Snapshot()), ended);
  // The earlier Cancel does not carry over, so the new job's context is live.
  auto second = begin(syncer::JobKind::Move);
  EXPECT_FALSE(second.Done());
  frame_.Finish(syncer::Phase::Done);
}

TEST_F(Frame, FinishWithoutAJobChangesNothing) {
  frame_.Finish(syncer::Phase::Failed, util::Code::Target, util::Error::New("late"));
  EXPECT_EQ(doc(frame_.Snapshot()), kIdle);
}

TEST_F(Frame, AFaultInTheJobBodyFailsTheJob) {
  begin(syncer::JobKind::Sync);
  // Launch runs the body on the job thread. An exception there fails the job with Code::Other and
  // "internal error: " followed by its message.
  ASSERT_TRUE(frame_.Launch([] { throw std::runtime_error("broken step"); }));
  // WaitFor polls, because the job ends on another thread.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !frame_.Running(); }));
  auto s = frame_.Snapshot();
  EXPECT_EQ(s.Phase, syncer::Phase::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Other);
  EXPECT_EQ(s.Error, "internal error: broken step");  // the stack trace went to the log
}

TEST(JobFrameSampler, AFaultEndsOnlyTheSampler) {
  std::atomic<int> ticks{0};
  std::mutex mu;
  // Every tick throws. The test expects exactly one tick and a job that keeps running, so only the
  // sampler stops.
  syncer::JobFrame m(mu, [&](const util::Context&) -> bool {
    ++ticks;
    throw std::runtime_error("clock broke");
  });
  auto ctx = m.Begin(syncer::JobKind::Sync);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(testsupport::WaitFor([&] { return ticks.load() > 0; }));
  EXPECT_TRUE(m.Running());
  m.Finish(syncer::Phase::Done);
  EXPECT_EQ(m.Snapshot().Phase, syncer::Phase::Done);
  EXPECT_EQ(ticks.load(), 1);
}

TEST_F(Frame, JobThreadsRunOneAfterTheOther) {
  std::vector<int> order;
  std::mutex orderMu;
  for (int i = 0; i < 3; ++i) {
    auto ctx = begin(syncer::JobKind::Sync);
    // Each body finishes its own job. The loop waits until nothing is running before the next
    // Begin, so the recorded order is also the order of the threads.
    ASSERT_TRUE(frame_.Launch([this, i, &order, &orderMu] {
      {
        std::lock_guard lock(orderMu);
        order.push_back(i);
      }
      frame_.Finish(syncer::Phase::Done);
    }));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !frame_.Running(); }));
  }
  std::lock_guard lock(orderMu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
