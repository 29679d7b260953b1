#pragma once
// The frame of the sync manager's jobs: one job at a time, begun, changed under the owner's
// lock and finished once, with a speed sampler beside it that reads the job's byte counter.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "syncer/state.h"
#include "util/code.h"
#include "util/context.h"
#include "util/error.h"
#include "util/job_thread.h"

namespace syncer {

inline constexpr util::Sentinel ErrBusy{"busy"};

// Waits for the speed sampler's next tick; false once the context has ended.
using SpeedTick = std::function<bool(const util::Context&)>;

class JobFrame {
 public:
  // The job record lives under mu, the owner's lock, so that the owner can read it together
  // with records of its own. tick is the sampler's clock; empty gives a tick every second.
  JobFrame(std::mutex& mu, SpeedTick tick);
  // Close.
  ~JobFrame();
  JobFrame(const JobFrame&) = delete;
  JobFrame& operator=(const JobFrame&) = delete;

  // Starts a job of that kind with a fresh record and counter, then its sampler: ErrBusy while
  // a job runs or while busy (called under the lock) says so, ErrFault (nothing changed) when
  // the system refuses the sampler's thread. The context ends when the job finishes or is
  // cancelled.
  util::Result<util::Context> Begin(JobKind kind, const std::function<bool()>& busy = {});
  // Runs the change on the running job's record under the lock; it must not call back into
  // the frame or its owner.
  template <class Change>
  void Set(Change&& change) {
    std::lock_guard lock(mu_);
    change(state_);
  }
  // Ends the running job: stamps the end, stores the phase and (with an error) code and
  // message, cancels the job's context and waits for the sampler. Nothing without a job. A
  // fault's stack trace goes to the log, not into the record.
  void Finish(Phase phase, std::optional<util::Code> code = std::nullopt,
              const std::optional<util::Error>& err = std::nullopt);
  // Phase::Cancelled when ctx has ended, else Phase::Failed with Code::Network and err.
  void Stop(const util::Context& ctx, const util::Error& err);
  // Runs the job's body on the job thread, once the last job's thread has been joined. Call it
  // after a successful Begin. A fault in the body, or a job thread the system refuses
  // (returned, ErrFault), ends the job Phase::Failed with faultCode.
  util::Status Launch(std::function<void()> body, util::Code faultCode = util::Code::Other);
  // Cancels the running job's context; nothing when no job runs.
  void Cancel();
  // Cancels a running job and waits for its thread and its sampler. The owner calls it before
  // anything the job's body uses goes.
  void Close();

  // Adds transferred bytes to the counter, which Begin sets back to 0; never fails.
  void Count(int64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // The counter as it is now.
  int64_t Bytes() const { return bytes_.load(); }

  // A copy of the record, with the counter as it is now as "bytesDone".
  State Snapshot() const;
  bool Running() const;
  // The record itself, for an owner that holds the lock.
  const State& Locked() const { return state_; }

 private:
  // The sampler of the job numbered `job`; ends with ctx.
  void measureSpeed(util::Context ctx, uint64_t job);

  std::mutex& mu_;  // guards the members from here to sampler_
  State state_;
  std::optional<util::Context> cancel_;  // the last job's context; stays after Finish
  uint64_t job_ = 0;      // numbers the jobs, so a late sampler cannot write into another one
  std::jthread sampler_;  // the running job's sampler; Finish takes it out and joins it
  const SpeedTick tick_;
  // Bytes transferred since the last Begin.
  std::atomic<int64_t> bytes_{0};
  util::JobThread thread_;
};

}  // namespace syncer
