// One job at a time: Begin, locked changes through Set, one finishing step.
#include "syncer/job_frame.h"

#include <utility>

#include "syncer/fault_log.h"
#include "util/guard.h"
#include "util/log.h"
#include "util/start_thread.h"

namespace syncer {

JobFrame::JobFrame(std::mutex& mu, SpeedTick tick) : mu_(mu), tick_(std::move(tick)) {}

JobFrame::~JobFrame() { Close(); }

void JobFrame::Close() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->Cancel();
  }
  // The job, woken by the cancel, finishes and joins its sampler on its way out.
  thread_.Join();
  std::jthread sampler;
  {
    std::lock_guard lock(mu_);
    sampler = std::move(sampler_);
  }
  if (sampler.joinable()) sampler.join();
}

util::Result<util::Context> JobFrame::Begin(JobKind kind, const std::function<bool()>& busy) {
  util::Context ctx = util::Context::Background().WithCancel();
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (state_.Running || (busy && busy())) return util::Fail(ErrBusy);
    // The counter goes back to 0 before the sampler starts: its first reading must be this
    // job's bytes, never the last job's total. When the system refuses the sampler, the last
    // job's figure comes back and nothing has changed.
    const int64_t last = bytes_.exchange(0);
    std::jthread sampler;
    if (auto started = util::StartThread(sampler, [this, ctx, job = job_ + 1] {
          if (auto st = util::guard([&] { measureSpeed(ctx, job); return util::Status{}; }); !st) {
            // The job goes on without a speed figure.
            util::Logf("speed sampler: {}", st.error().Message());
          }
        });
        !started) {
      bytes_.store(last);
      return util::Fail(std::move(started).error());
    }
    cancel_ = ctx;
    state_ = State{};
    state_.Running = true;
    state_.Kind = kind;
    state_.Phase = kind == JobKind::Move ? Phase::Moving : Phase::Listing;
    state_.StartedAt = util::Time::Now();
    ++job_;
    // Finish has taken the last job's sampler already; anything left is joined below.
    previous = std::move(sampler_);
    sampler_ = std::move(sampler);
  }
  // Not under the lock: a sampler may be waiting for it.
  if (previous.joinable()) previous.join();
  return ctx;
}

void JobFrame::Finish(Phase phase, std::optional<util::Code> code, const std::optional<util::Error>& err) {
  // Not under the lock: a fault's trace goes to the log.
  std::optional<util::Error> shown;
  if (err) shown = logFault("the job failed", *err);
  std::jthread sampler;
  {
    std::lock_guard lock(mu_);
    if (!state_.Running) return;
    state_.Running = false;
    state_.Phase = phase;
    state_.Current.clear();
    state_.Speed = 0;
    state_.ThrottledUntil = util::Time();
    state_.FinishedAt = util::Time::Now();
    state_.BytesDone = bytes_.load();
    if (shown) {
      state_.ErrorCode = code;
      state_.Error = stateError(shown->Message());
    }
    if (cancel_) cancel_->Cancel();
    sampler = std::move(sampler_);
  }
  // Not under the lock: the sampler may be waiting for it to store a figure, which the ended
  // job then refuses.
  if (sampler.joinable()) sampler.join();
}

void JobFrame::Stop(const util::Context& ctx, const util::Error& err) {
  if (ctx.Done()) {
    Finish(Phase::Cancelled);
  } else {
    Finish(Phase::Failed, util::Code::Network, err);
  }
}

util::Status JobFrame::Launch(std::function<void()> body, util::Code faultCode) {
  // The last job has finished (Begin succeeded); only its thread's last steps may remain.
  util::Status started = thread_.Launch([this, faultCode, body = std::move(body)] {
    // A fault ends the job; a job that has finished already keeps its end.
    if (auto st = util::guard([&] { body(); return util::Status{}; }); !st) {
      Finish(Phase::Failed, faultCode, st.error());
    }
  });
  if (!started) Finish(Phase::Failed, faultCode, started.error());
  return started;
}

void JobFrame::Cancel() {
  std::lock_guard lock(mu_);
  if (cancel_ && state_.Running) cancel_->Cancel();
}

State JobFrame::Snapshot() const {
  std::lock_guard lock(mu_);
  State s = state_;
  s.BytesDone = bytes_.load();
  return s;
}

bool JobFrame::Running() const {
  std::lock_guard lock(mu_);
  return state_.Running;
}

}  // namespace syncer
