// One play's firmware on the user's request: done at once when it is current, handed to a
// running firmware phase, refused while anything else runs, or fetched alone on its own thread;
// and the manager's side of the firmware phase.
#include <fmt/format.h>

#include "syncer/site/client.h"
#include "syncer/fault_log.h"
#include "syncer/fw_queue.h"
#include "syncer/manager.h"
#include "util/guard.h"
#include "util/start_thread.h"

namespace syncer {

util::Status Manager::FetchOne(const std::string& root, const std::string& slug) {
  if (!library::ValidSlug(slug) || root.empty()) return util::Fail(util::Error::New("invalid play"));
  const library::Library lib{root};
  auto record = readMeta(lib, slug);
  if (!record) return util::Fail(util::Error::New("play not found"));
  remotePlay play;  // a record written without a listing offers no firmware
  if (record->Remote) play = TRY(decodeRemotePlay(*record->Remote));
  // The folder's name, checked above, names the files; never a slug read from inside the file.
  play.Slug = slug;
  if (!fetchableFirmware(play)) return util::Fail(ErrNoFirmware);

  if (firmwareCurrent(lib, play, record)) {
    ready_.Mark(slug);
    std::lock_guard lock(mu_);
    // A fetch still running keeps its record: it is still writing into the library.
    if (!fetch_.Running) fetch_ = FetchState{.Slug = slug, .Done = true};
    return {};
  }

  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (fetch_.Running) return util::Fail(ErrBusy);
    if (frame_.Locked().Running) {
      if (frame_.Locked().Phase != Phase::Firmware || !firmware_.Offer(slug)) return util::Fail(ErrBusy);
      fetch_ = FetchState{.Slug = slug, .Running = true};
      return {};
    }
    // The last single fetch has ended (it was not running); its thread only has its exit left.
    // The new thread waits for the lock before it records anything, so when the system refuses
    // it the fetch record stays as it was.
    previous = std::move(fetchThread_);
    TRY(util::StartThread(fetchThread_, [this, root, play = std::move(play)] { fetchAlone(root, play); }));
    fetch_ = FetchState{.Slug = slug, .Running = true};
  }
  if (previous.joinable()) previous.join();
  return {};
}

void Manager::fetchAlone(const std::string& root, const remotePlay& play) {
  util::Time until = throttle_.Until();
  if (!until.IsZero() && until.Point() > throttle_.Now().Point()) {
    std::lock_guard lock(mu_);
    fetch_ = FetchState{.Slug = play.Slug, .ErrorCode = util::Code::RateLimited, .Error = "rate limited", .ThrottledUntil = until};
    return;
  }
  // Its own limit: cancelling a sync does not touch it, only the manager's end does.
  util::Context ctx = life_.WithTimeout(fetchLimit_);
  auto st = util::guard([&] { return fetchFirmware(ctx, library::Library{root}, play); });
  ctx.Cancel();
  if (!st) st = util::Fail(logFault(fmt::format("firmware of {}", play.Slug), std::move(st).error()));

  std::lock_guard lock(mu_);
  FetchState f{.Slug = play.Slug};
  if (st) {
    throttle_.ok();
    f.Done = true;
  } else if (auto retryAfter = IsRateLimited(st.error())) {
    f.ErrorCode = util::Code::RateLimited;
    f.Error = stateError(st.error().Message());
    f.ThrottledUntil = throttle_.hit(*retryAfter);
  } else {
    f.ErrorCode = st.error().Is(util::ErrFault) ? util::Code::Other : util::Code::Network;
    f.Error = stateError(st.error().Message());
  }
  fetch_ = std::move(f);
}

util::Status Manager::fetchFirmware(const util::Context& ctx, const library::Library& lib, const remotePlay& play) {
  TRY(firmwareFetch_.Run(ctx, lib, play));
  ready_.Mark(play.Slug);
  return {};
}

void Manager::fetchDone(const std::string& slug, const std::optional<util::Error>& err) {
  std::lock_guard lock(mu_);
  if (fetch_.Slug != slug || !fetch_.Running) return;
  fetch_.Running = false;
  if (err) {
    fetch_.ErrorCode = util::Code::Other;
    fetch_.Error = stateError(err->Message());
  } else {
    fetch_.Done = true;
  }
}

util::Status Manager::runFirmwareQueue(const util::Context& ctx, const library::Library& lib,
                                       std::span<const remotePlay> plays, const metaTable& snapshot) {
  util::Status st = firmware_.Run(ctx, lib, plays, snapshot, FirmwareWorkers);
  std::lock_guard lock(mu_);
  // While a job runs, a running single fetch is one handed to the phase, which takes no more.
  if (frame_.Locked().Running && fetch_.Running) {
    fetch_.Running = false;
    fetch_.ErrorCode = util::Code::Other;
    fetch_.Error = ErrNotFetched.text;
  }
  return st;
}

}  // namespace syncer
