// The job frame on its own: what a job's sampler can read when the job begins.
#include "syncer/job_frame.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "refuse_threads.h"

namespace {

// Each sampler reads the counter once, at its first tick, and ends there.
class FirstReadings {
 public:
  syncer::SpeedTick Tick() {
    return [this](const util::Context&) {
      std::lock_guard lock(mu_);
      readings_.push_back(frame_->Bytes());
      testthreads::HeldStart::Started();
      return false;
    };
  }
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
  frame.Count(6000);
  frame.Finish(syncer::Phase::Done);
  ASSERT_EQ(frame.Snapshot().BytesDone, 6000);

  {
    // The next job's sampler runs before Begin goes on, as it may on a busy machine.
    testthreads::HeldStart held;
    ASSERT_TRUE(frame.Begin(syncer::JobKind::Move));
  }
  frame.Finish(syncer::Phase::Done);
  EXPECT_EQ(sampler.Readings(), (std::vector<int64_t>{0, 0})) << "a first reading of the last job's total";
}

}  // namespace
