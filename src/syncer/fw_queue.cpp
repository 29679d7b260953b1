// The firmware phase of a sync: two workers download the plays of the queue under the site's
// rate limit, and every firmware is stored, checked and recorded the same way.
#include "syncer/fw_queue.h"

#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "firmware/firmware.h"
#include "syncer/site/client.h"
#include "syncer/fetcher.h"
#include "syncer/manager.h"
#include "util/format.h"
#include "util/guard.h"
#include "util/start_thread.h"

namespace syncer {

fwQueue::fwQueue(std::span<const remotePlay> plays) {
  for (const auto& p : plays) items_.push_back(&p);
}

const remotePlay* fwQueue::pop(std::string_view prefer) {
  std::lock_guard lock(mu_);
  if (!prefer.empty()) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const remotePlay* p) { return p->Slug == prefer; });
    if (it != items_.end()) {
      const remotePlay* p = *it;
      items_.erase(it);
      return p;
    }
  }
  if (items_.empty()) return nullptr;
  const remotePlay* p = items_.front();
  items_.pop_front();
  return p;
}

void fwQueue::pushFront(const remotePlay* play) {
  std::lock_guard lock(mu_);
  items_.push_front(play);
}

bool usableDigest(std::string_view sha256) {
  return sha256.size() == 64 &&
         std::all_of(sha256.begin(), sha256.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool fetchableFirmware(const remotePlay& play) {
  return hasFirmware(play) && usableDigest(play.Firmware->SHA256) && play.Firmware->Size >= 1 &&
         play.Firmware->Size <= firmware::FlashSize;
}

util::Status Manager::fetchFirmware(const util::Context& ctx, const std::string& root, const remotePlay& play) {
  if (root.empty() || !library::ValidSlug(play.Slug)) return util::Fail(util::Error::New("invalid play"));
  if (!hasFirmware(play)) return util::Fail(ErrNoFirmware);
  const remoteFirmware& fw = *play.Firmware;
  // Without a digest the download could not be checked, and the flash, which needs the
  // recorded digest, would refuse it anyway.
  if (!usableDigest(fw.SHA256)) {
    return util::Fail(util::Error::Wrapped(fmt::format("{}: no usable SHA-256 listed", ErrNoFirmware.text), ErrNoFirmware));
  }
  const library::Library lib{root};
  const VerifyStep verify = [&](const std::string& path) { return firmware::Verify(path, fw.Size, fw.SHA256); };
  TRY(fetcher_.DownloadRetried(ctx, false, fw.URL, lib, kFirmwareLimit, verify, lib.FirmwarePath(play.Slug)));
  TRY(meta_.Update(lib, play.Slug, std::nullopt, [&](localState& l) {
    l.SHA256 = util::Lower(fw.SHA256);
    l.FirmwareSize = fw.Size;
    l.RevisionID = play.RevisionID;
  }));
  markReady(play.Slug);
  return {};
}

void Manager::fetchDone(const std::string& slug, const std::optional<util::Error>& err) {
  std::lock_guard lock(mu_);
  if (fetch_.Slug != slug || !fetch_.Running) return;
  fetch_.Running = false;
  if (err) {
    fetch_.ErrorCode = util::Code::Other;
    fetch_.Error = err->Message();
  } else {
    fetch_.Done = true;
  }
}

void Manager::firmwareWorker(const util::Context& ctx, const std::string& root, fwQueue& queue, SlugQueue& priority,
                             const metaTable& snapshot) {
  auto dropCurrent = [](State& s, const std::string& title) {
    if (auto it = std::find(s.Current.begin(), s.Current.end(), title); it != s.Current.end()) s.Current.erase(it);
  };
  for (;;) {
    if (ctx.Done()) return;
    if (!throttle_.wait(ctx)) return;
    const remotePlay* play = queue.pop(priority.TryPop().value_or(""));
    if (!play) return;
    const std::string& title = play->Title.Zh;
    set([&](State& s) { s.Current.push_back(title); });
    // A fault fails this play like any other error; the phase goes on.
    auto st = util::guard([&] { return fetchFirmware(ctx, root, *play); });
    std::optional<util::Error> err;
    if (!st) err = std::move(st).error();

    if (err) {
      if (auto retryAfter = IsRateLimited(*err)) {
        // Not counted: the play is tried again first once the pause has run out.
        util::Time until = throttle_.hit(*retryAfter);
        queue.pushFront(play);
        set([&](State& s) {
          dropCurrent(s, title);
          s.ThrottledUntil = until;
        });
        continue;
      }
    }
    set([&](State& s) { dropCurrent(s, title); });
    if (ctx.Done()) return;  // the play in hand is not counted

    bool unavailable = err && err->Is(ErrNoFirmware);
    if (!unavailable) throttle_.ok();  // no request was made for an unavailable one
    fetchDone(play->Slug, err);
    set([&](State& s) {
      s.ThrottledUntil = util::Time();
      s.Done++;
      s.FirmwareDone++;
      if (unavailable) return;  // offers nothing to fetch, like a play without firmware
      if (err) {
        s.Failed++;
        if (s.Failures.size() < kMaxFailures) s.Failures.push_back(Failure{play->Slug, play->Title, err->Message()});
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

util::Status Manager::runFirmwareQueue(const util::Context& ctx, const std::string& root,
                                       std::span<const remotePlay> plays, const metaTable& snapshot) {
  fwQueue queue(plays);
  auto priority = std::make_shared<SlugQueue>(kPriorityRoom);
  {
    std::lock_guard lock(mu_);
    priority_ = priority;
  }
  // Ends the workers already started when the system refuses one more.
  const util::Context phase = ctx.WithCancel();
  util::Status started;
  {
    std::vector<std::jthread> workers;
    started = util::StartThreads(workers, std::max<int64_t>(FirmwareWorkers, 1),
                                 [&] { firmwareWorker(phase, root, queue, *priority, snapshot); });
    if (!started) phase.Cancel();
  }
  phase.Cancel();  // releases it from ctx
  closeHandOver(priority);
  return started;
}

void Manager::closeHandOver(const std::shared_ptr<SlugQueue>& priority) {
  std::lock_guard lock(mu_);
  // No slug is taken any more: a later request is refused as busy rather than left waiting.
  if (priority_ == priority) priority_.reset();
  // While a job runs, a running single fetch is one handed to this phase.
  if (frame_.Locked().Running && fetch_.Running) {
    fetch_.Running = false;
    fetch_.ErrorCode = util::Code::Other;
    fetch_.Error = ErrNotFetched.text;
  }
}

}  // namespace syncer
