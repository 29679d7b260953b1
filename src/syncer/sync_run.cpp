// The catalog sync: the catalog listed, the topics and recommendations, the plan checked
// against the free space, every play's pictures and metadata on the catalog workers, the index,
// the missing or changed firmware on the firmware workers (most downloaded first), the index
// again.
#include "syncer/sync_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/beneath.h"
#include "platform/fs.h"
#include "syncer/for_each.h"
#include "syncer/index_build.h"
#include "syncer/meta.h"
#include "syncer/temp_folder.h"
#include "syncer/topics.h"
#include "util/guard.h"
#include "util/log.h"

namespace syncer {

namespace {

SyncEnd failed(util::Code code, util::Error err) { return {Phase::Failed, code, std::move(err)}; }

}  // namespace

SyncEnd SyncRun::Run() {
  // A fault (a thrown exception, memory exhausted) ends the sync with the code of the step it
  // broke, never a code of its own: reading the site is "network", the free-space check
  // "disk_space", everything that writes the library "target".
  using util::Code;
  if (auto end = step(Code::Target, [&] { return makeFolders(); })) return *end;
  if (auto end = step(Code::Network, [&] { return list(); })) return *end;
  if (auto end = step(Code::Target, [&] { return plan(); })) return *end;
  if (auto end = step(Code::DiskSpace, [&] { return checkSpace(); })) return *end;
  if (auto end = step(Code::Target, [&] { return catalogPhase(); })) return *end;
  if (auto end = step(Code::Target, [&] { return firmwarePhase(); })) return *end;
  return *step(Code::Target, [&]() -> std::optional<SyncEnd> { return finalIndex(); });
}

std::optional<SyncEnd> SyncRun::step(util::Code code, const std::function<std::optional<SyncEnd>()>& body) {
  std::optional<SyncEnd> end;
  auto st = util::guard([&] {
    end = body();
    return util::Status{};
  });
  if (!st) return failed(code, st.error());
  return end;
}

std::optional<SyncEnd> SyncRun::makeFolders() {
  // The library folder may be a link (the user chose it); below it, a link planted where a
  // folder goes is refused, never written through.
  if (auto st = platform::MakeFolders(lib_.Root, 0755); !st) return failed(util::Code::Target, st.error());
  for (std::string_view dir : {library::kPlaysFolder, library::kAvatarsFolder}) {
    if (auto st = platform::MakeFoldersBeneath(lib_.Root, dir, 0755); !st) {
      return failed(util::Code::Target, st.error());
    }
  }
  // Held from here to the end: another account that can write to the library folder may put
  // anything at ".tmp" meanwhile, the user's own folders included.
  auto temp = platform::MakeFoldersBeneath(lib_.Root, library::kTempFolder, 0755);
  if (!temp) return failed(util::Code::Target, temp.error());
  lib_.HeldTemp = std::make_shared<const platform::Folder>(std::move(*temp));
  return std::nullopt;
}

std::optional<SyncEnd> SyncRun::list() {
  auto listing = tools_.client.listAll(ctx_, {}, [this](int64_t listed, int64_t total) {
    tools_.frame.Set([&](State& s) {
      s.Done = listed;
      s.Total = total;
    });
  });
  if (!listing) {
    if (ctx_.Done()) return SyncEnd{.phase = Phase::Cancelled};
    return failed(util::Code::Network, listing.error());
  }

  std::optional<library::Index> old;
  // Only its topics and recommendations stand in for what the site does not answer.
  if (auto index = lib_.LoadIndex(library::Plays::Drop)) old = std::move(*index);
  tools_.frame.Set([](State& s) {
    s.Phase = Phase::Topics;
    s.Total = 0;
    s.Done = 0;
  });
  std::unordered_set<int64_t> listed;
  for (const auto& p : listing->Vezed) listed.insert(p.ID);
  topics_ = fetchTopics(tools_.client, ctx_, listing->First, old ? &*old : nullptr, listed);
  if (auto ids = tools_.client.recommendations(ctx_)) {
    recommendations_ = std::move(*ids);
  } else if (old) {
    recommendations_ = old->Recommendations;
  }
  old.reset();
  if (ctx_.Done()) return SyncEnd{.phase = Phase::Cancelled};

  first_ = std::move(listing->First);
  first_.Vezed = {};  // the first page's plays are in the listing; the index reads none of them
  listed_ = std::move(listing->Vezed);
  return std::nullopt;
}

std::optional<SyncEnd> SyncRun::plan() {
  plan_ = planSync(lib_, std::move(listed_));
  listed_ = {};
  return std::nullopt;
}

std::optional<SyncEnd> SyncRun::checkSpace() const {
  if (auto shortfall = shortOfSpace(tools_.freeSpace(lib_.Root), plan_.need, plan_.plays.size())) {
    return failed(util::Code::DiskSpace, util::Error::New(*shortfall));
  }
  return std::nullopt;
}

util::Status SyncRun::room() const {
  // Pictures have an allowance in the check before the phase, but a site may list many large
  // ones: the phase stops before they eat the room of the firmware still to come and a reserve
  // that fits pictures.
  const uint64_t floor = addSaturating(plan_.need, kPictureReserve);
  std::optional<uint64_t> free = tools_.freeSpace(lib_.Root);
  if (!free || *free >= floor) return {};
  return util::Fail(util::Error::Wrapped(
      fmt::format("need about {} MB, {} MB free", floor / kMessageMB, *free / kMessageMB), ErrLowSpace));
}

std::optional<SyncEnd> SyncRun::catalogPhase() {
  tools_.frame.Set([&](State& s) {
    s.Phase = Phase::Catalog;
    s.Total = static_cast<int64_t>(plan_.plays.size());
    s.Done = 0;
  });
  // Ends with the sync's context, or when the library's volume runs low.
  const util::Context phase = ctx_.WithCancel();
  std::mutex lowMu;  // guards low and refused
  std::optional<util::Error> low;
  std::set<std::string> refused;
  const RoomCheck roomCheck = [this] { return room(); };
  auto listed = forEach(phase, plan_.plays, tools_.catalogWorkers, [&](const remotePlay& play) {
    const std::string title = stateText(play.Title.Zh);
    tools_.frame.Set([&](State& s) { s.Current.push_back(title); });
    // A play whose pictures or metadata fail is still done: its step has dealt with it. A fault
    // leaves the play as a failed step would; only the log tells of it.
    auto st = util::guard([&] { return tools_.catalog.Run(phase, lib_, play, roomCheck); });
    if (!st && st.error().Is(util::ErrFault)) util::Logf("catalog step of {}: {}", play.Slug, st.error().Message());
    if (!st && st.error().Is(ErrLowSpace)) {
      std::lock_guard lock(lowMu);
      if (!low) low = st.error();
      phase.Cancel();
    }
    const bool counted = !phase.Done();
    // A folder of the play the sync may not use (a link, another account's) fails the play: the
    // library cannot hold it until the user clears that folder.
    const bool failedPlay = counted && !st && st.error().Is(platform::ErrRefusedFolder);
    if (failedPlay) {
      std::lock_guard lock(lowMu);
      refused.insert(play.Slug);
    }
    tools_.frame.Set([&](State& s) {
      dropCurrent(s.Current, title);
      if (counted) s.Done++;
      if (!failedPlay) return;
      s.Failed++;
      if (s.Failures.size() < kMaxFailures) {
        s.Failures.push_back(Failure{play.Slug, stateText(play.Title), stateError(st.error().Message())});
      }
    });
  });
  phase.Cancel();  // releases it from ctx_
  // Each play's own text is in its metadata file now; nothing after the catalog step reads it.
  for (auto& p : plan_.plays) std::string().swap(p.raw);
  if (!listed) return failed(util::Code::Target, listed.error());
  if (low && !ctx_.Done()) {
    // As after a cancel: what the phase finished stays visible.
    (void)writeIndex(false, true);  // failed anyway
    return failed(util::Code::DiskSpace, *low);
  }
  if (ctx_.Done()) {
    // What the catalog phase finished stays visible; ".tmp" stays for the next sync.
    (void)writeIndex(false, true);  // cancelled anyway
    return SyncEnd{.phase = Phase::Cancelled};
  }
  // A failed play counts once: its firmware is not fetched into folders the sync refused.
  if (!refused.empty()) {
    std::erase_if(plan_.firmware, [&](const remotePlay& p) { return refused.contains(p.Slug); });
    plan_.need = firmwareNeed(plan_.firmware);
  }
  if (auto st = writeIndex(plan_.firmware.empty() && refused.empty()); !st) {
    return failed(util::Code::Target, st.error());
  }
  return std::nullopt;
}

std::optional<SyncEnd> SyncRun::firmwarePhase() {
  std::stable_sort(plan_.firmware.begin(), plan_.firmware.end(),
                   [](const remotePlay& a, const remotePlay& b) { return a.Downloads > b.Downloads; });
  tools_.frame.Set([&](State& s) {
    s.Phase = Phase::Firmware;
    s.Total = s.FirmwareTotal = static_cast<int64_t>(plan_.firmware.size());
    s.Done = s.FirmwareDone = 0;
    s.BytesTotal = static_cast<int64_t>(std::min<uint64_t>(plan_.need, std::numeric_limits<int64_t>::max()));
  });
  if (auto st = tools_.firmware(ctx_, lib_, plan_.firmware, plan_.meta); !st) {
    return failed(util::Code::Target, st.error());
  }
  return std::nullopt;
}

SyncEnd SyncRun::finalIndex() {
  bool complete = !ctx_.Done();
  tools_.frame.Set([&](State& s) {
    s.Phase = Phase::Indexing;
    complete = complete && s.Failed == 0;
  });
  if (auto st = writeIndex(complete, true); !st) return failed(util::Code::Target, st.error());
  // Leftovers: the next download makes it again.
  removeTempFolder(lib_);
  if (ctx_.Done()) return SyncEnd{.phase = Phase::Cancelled};
  return SyncEnd{.phase = Phase::Done};
}

util::Status SyncRun::writeIndex(bool complete, bool last) {
  {
    // Read again: the catalog step and the firmware downloads have changed them since the plan.
    std::map<std::string, localState> locals;
    for (const auto& p : plan_.plays) {
      if (auto record = readMeta(lib_, p.Slug)) locals.emplace(p.Slug, std::move(record->Local));
    }
    builtIndex built =
        buildIndex(lib_.Root, plan_.plays, locals, first_, complete, topics_, recommendations_, tools_.client.Origin());
    // Tells the update check which part of the site's count of its plays the library never holds.
    built.Index.Skipped = plan_.skipped;
    tools_.frame.Set([&](State& s) { s.Removed = built.Removed; });
    TRY(lib_.SaveIndex(built.Index, tools_.maxIndexBytes));
  }
  // What the sync built, and after its last write what it holds of the catalog, is gone before
  // whoever watches the index reads it again.
  if (last) plan_ = syncPlan{};
  tools_.indexWritten();
  return {};
}

}  // namespace syncer
