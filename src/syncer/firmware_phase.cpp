// The firmware phase of a sync: a few workers take the plays of the queue, or a slug the user
// asked for first, under the site's rate limit, and count each play's end.
#include "syncer/firmware_phase.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "syncer/fault_log.h"
#include "syncer/site/http_error.h"
#include "util/guard.h"
#include "util/start_thread.h"

namespace syncer {

FirmwarePhase::FirmwarePhase(JobFrame& frame, throttle& pause, FirmwareStep fetch, PlayEnded ended)
    : frame_(frame), pause_(pause), fetch_(std::move(fetch)), ended_(std::move(ended)) {}

bool FirmwarePhase::Offer(std::string slug) {
  std::lock_guard lock(mu_);
  return priority_ && priority_->TryPush(std::move(slug));
}

void FirmwarePhase::Open(size_t room) {
  std::lock_guard lock(mu_);
  priority_ = std::make_shared<SlugQueue>(room);
}

void FirmwarePhase::Close() {
  std::lock_guard lock(mu_);
  priority_.reset();
}

util::Status FirmwarePhase::Run(const util::Context& ctx, const library::Library& lib,
                                std::span<const remotePlay> plays, const metaTable& snapshot, int64_t workers) {
  fwQueue queue(plays);
  auto priority = std::make_shared<SlugQueue>(kPriorityRoom);
  {
    std::lock_guard lock(mu_);
    priority_ = priority;
  }
  // Closed on every way out: no slug is taken any more, so a later request is refused as busy
  // rather than left waiting.
  struct closer {
    FirmwarePhase& phase;
    const std::shared_ptr<SlugQueue>& mine;
    ~closer() {
      std::lock_guard lock(phase.mu_);
      if (phase.priority_ == mine) phase.priority_.reset();
    }
  } close{*this, priority};
  // Ends the workers already started when the system refuses one more.
  const util::Context phase = ctx.WithCancel();
  util::Status started;
  {
    std::vector<std::jthread> pool;
    started = util::StartThreads(pool, std::max<int64_t>(workers, 1),
                                 [&] { worker(phase, lib, queue, *priority, snapshot); });
    if (!started) phase.Cancel();
  }
  phase.Cancel();  // releases it from ctx
  return started;
}

void FirmwarePhase::worker(const util::Context& ctx, const library::Library& lib, fwQueue& queue, SlugQueue& priority,
                           const metaTable& snapshot) {
  for (;;) {
    if (ctx.Done()) return;
    // A play in another worker's hands that meets the rate limit is its worker's to try again.
    if (queue.empty()) return;
    // The pause may be an earlier job's: the state says when the workers go on.
    if (util::Time until = pause_.Until(); !until.IsZero() && until.Point() > pause_.Now().Point()) {
      frame_.Set([&](State& s) {
        if (s.ThrottledUntil.IsZero() || until.Point() > s.ThrottledUntil.Point()) s.ThrottledUntil = until;
      });
    }
    if (!pause_.wait(ctx)) return;
    frame_.Set([&](State& s) {
      if (!s.ThrottledUntil.IsZero() && s.ThrottledUntil.Point() <= pause_.Now().Point()) s.ThrottledUntil = util::Time();
    });
    const remotePlay* play = queue.pop(priority.TryPop().value_or(""));
    if (!play) return;
    const std::string title = stateText(play->Title.Zh);
    frame_.Set([&](State& s) { s.Current.push_back(title); });
    // A fault fails this play like any other error; the phase goes on.
    auto st = util::guard([&] { return fetch_(ctx, lib, *play); });
    std::optional<util::Error> err;
    if (!st) err = logFault(fmt::format("firmware of {}", play->Slug), std::move(st).error());

    if (err) {
      if (auto retryAfter = IsRateLimited(*err)) {
        // Not counted: the play is tried again first once the pause has run out.
        util::Time until = pause_.hit(*retryAfter);
        queue.pushFront(play);
        frame_.Set([&](State& s) {
          dropCurrent(s.Current, title);
          s.ThrottledUntil = until;
        });
        continue;
      }
    }
    frame_.Set([&](State& s) { dropCurrent(s.Current, title); });
    if (ctx.Done()) return;  // the play in hand is not counted

    bool unavailable = err && err->Is(ErrNoFirmware);
    if (!unavailable) pause_.ok();  // no request was made for an unavailable one
    ended_(play->Slug, err);
    frame_.Set([&](State& s) {
      s.ThrottledUntil = util::Time();
      s.Done++;
      s.FirmwareDone++;
      if (unavailable) return;  // offers nothing to fetch, like a play without firmware
      if (err) {
        s.Failed++;
        if (s.Failures.size() < kMaxFailures) {
          s.Failures.push_back(Failure{play->Slug, stateText(play->Title), stateError(err->Message())});
        }
        return;
      }
      auto it = snapshot.find(play->Slug);
      if (it != snapshot.end() && !it->second.Local.SHA256.empty()) {
        s.Updated++;
      } else {
        s.Added++;
      }
    });
  }
}

}  // namespace syncer
