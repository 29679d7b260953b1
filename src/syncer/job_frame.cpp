// One job at a time: begin, locked updates through set, one finishing step.
#include <utility>

#include "syncer/manager.h"
#include "util/guard.h"
#include "util/log.h"
#include "util/start_thread.h"

namespace syncer {

util::Result<util::Context> Manager::begin(JobKind kind) {
  util::Context ctx = util::Context::Background().WithCancel();
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (state_.Running || fetch_.Running) return util::Fail(ErrBusy);
    // The sampler first: when the system refuses it, nothing has changed. It reads nothing
    // before its first tick, and then waits for the lock held here.
    std::jthread sampler;
    TRY(util::StartThread(sampler, [this, ctx, job = job_ + 1] {
      if (auto st = util::guard([&] { measureSpeed(ctx, job); return util::Status{}; }); !st) {
        // The job goes on without a speed figure.
        util::Logf("speed sampler: {}", st.error().Message());
      }
    }));
    cancel_ = ctx;
    bytes_.store(0);
    state_ = State{};
    state_.Running = true;
    state_.Kind = kind;
    state_.Phase = kind == JobKind::Move ? Phase::Moving : Phase::Listing;
    state_.StartedAt = util::Time::Now();
    ++job_;
    // finish has taken the last job's sampler already; anything left is joined below.
    previous = std::move(sampler_);
    sampler_ = std::move(sampler);
  }
  // Not under mu_: a sampler may be waiting for it.
  if (previous.joinable()) previous.join();
  return ctx;
}

void Manager::finish(Phase phase, std::optional<util::Code> code, const std::optional<util::Error>& err) {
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
    priority_.reset();
    if (err) {
      state_.ErrorCode = code;
      state_.Error = err->Message();
    }
    if (cancel_) cancel_->Cancel();
    sampler = std::move(sampler_);
  }
  // Not under mu_: the sampler may be waiting for it to store a figure, which the ended job
  // then refuses.
  if (sampler.joinable()) sampler.join();
}

void Manager::stop(const util::Context& ctx, const util::Error& err) {
  if (ctx.Done()) {
    finish(Phase::Cancelled);
  } else {
    finish(Phase::Failed, util::Code::Network, err);
  }
}

util::Status Manager::launch(std::function<void()> body) {
  util::Status started;
  {
    std::lock_guard threads(threadMu_);
    // The previous job has finished (begin succeeded); only its thread's last steps may remain.
    if (thread_.joinable()) thread_.join();
    started = util::StartThread(thread_, [this, body = std::move(body)] {
      // A fault ends the job; a job that has finished already keeps its end.
      if (auto st = util::guard([&] { body(); return util::Status{}; }); !st) finish(Phase::Failed, util::Code::Other, st.error());
    });
  }
  if (!started) finish(Phase::Failed, util::Code::Other, started.error());
  return started;
}

}  // namespace syncer
