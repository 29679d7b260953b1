// The catalog sync job: the catalog listed, the topics and recommendations, the plan checked
// against the free space, every play's pictures and metadata on the catalog workers, the index,
// the missing or changed firmware on the firmware workers (most downloaded first), the index
// again.
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "platform/tree.h"
#include "syncer/site/client.h"
#include "syncer/for_each.h"
#include "syncer/free_space.h"
#include "syncer/manager.h"
#include "syncer/sync_plan.h"
#include "syncer/topics.h"
#include "util/guard.h"
#include "util/log.h"
#include "util/path.h"

namespace syncer {

util::Status Manager::Start(const std::string& root) {
  if (root.empty()) return util::Fail(ErrNoTarget);
  util::Context ctx = TRY(begin(JobKind::Sync));
  return launch([this, ctx, root] { run(ctx, root); });
}

void Manager::run(const util::Context& ctx, const std::string& root) {
  const library::Library lib{root};

  for (const std::string& dir :
       {root, util::JoinPath({root, "vovud"}), util::JoinPath({root, "avatars"}), lib.TempDir()}) {
    if (auto st = platform::MakeFolders(dir, 0755); !st) return finish(Phase::Failed, util::Code::Target, st.error());
  }

  auto listing = Client->listAll(ctx, {}, [this](int64_t listed, int64_t total) {
    set([&](State& s) {
      s.Done = listed;
      s.Total = total;
    });
  });
  if (!listing) return stop(ctx, listing.error());

  std::optional<library::Index> old;
  if (auto index = lib.LoadIndex()) old = std::move(*index);
  set([](State& s) {
    s.Phase = Phase::Topics;
    s.Total = 0;
    s.Done = 0;
  });

  const std::vector<library::Topic> topics = fetchTopics(*Client, ctx, listing->First, old ? &*old : nullptr);
  std::vector<int64_t> recommendations;
  if (auto ids = Client->recommendations(ctx)) {
    recommendations = std::move(*ids);
  } else if (old) {
    recommendations = old->Recommendations;
  }
  old.reset();
  if (ctx.Done()) return finish(Phase::Cancelled);

  listResponse first = std::move(listing->First);
  first.Vezed = {};  // the first page's plays are in the listing; the index reads none of them
  syncPlan plan = planSync(lib, std::move(listing->Vezed));

  const std::optional<uint64_t> free = freeSpace_ ? freeSpace_(root) : freeSpace(root);
  if (auto shortfall = shortOfSpace(free, plan.need, plan.plays.size())) {
    return finish(Phase::Failed, util::Code::DiskSpace, util::Error::New(*shortfall));
  }

  set([&](State& s) {
    s.Phase = Phase::Catalog;
    s.Total = static_cast<int64_t>(plan.plays.size());
    s.Done = 0;
  });
  auto listed = forEach(ctx, plan.plays, CatalogWorkers, [&](const remotePlay& play) {
    const std::string& title = play.Title.Zh;
    set([&](State& s) { s.Current.push_back(title); });
    // A play whose pictures or metadata fail is still done: its step has dealt with it. A fault
    // leaves the play as a failed step would; only the log tells of it.
    auto st = util::guard([&] { return catalog_.Run(ctx, lib, play); });
    if (!st && st.error().Is(util::ErrFault)) util::Logf("catalog step of {}: {}", play.Slug, st.error().Message());
    const bool counted = !ctx.Done();
    set([&](State& s) {
      dropCurrent(s.Current, title);
      if (counted) s.Done++;
    });
  });
  if (!listed) return finish(Phase::Failed, util::Code::Other, listed.error());
  if (ctx.Done()) {
    // What the catalog phase finished stays visible; ".tmp" stays for the next sync.
    (void)writeIndex(lib, plan.plays, first, false, topics, recommendations);  // cancelled anyway
    return finish(Phase::Cancelled);
  }

  if (auto st = writeIndex(lib, plan.plays, first, plan.firmware.empty(), topics, recommendations); !st) {
    return finish(Phase::Failed, util::Code::Target, st.error());
  }

  std::stable_sort(plan.firmware.begin(), plan.firmware.end(),
                   [](const remotePlay& a, const remotePlay& b) { return a.Downloads > b.Downloads; });
  set([&](State& s) {
    s.Phase = Phase::Firmware;
    s.Total = s.FirmwareTotal = static_cast<int64_t>(plan.firmware.size());
    s.Done = s.FirmwareDone = 0;
    s.BytesTotal = static_cast<int64_t>(std::min<uint64_t>(plan.need, std::numeric_limits<int64_t>::max()));
  });
  if (auto st = runFirmwareQueue(ctx, lib, plan.firmware, plan.meta); !st) return finish(Phase::Failed, util::Code::Other, st.error());

  bool complete = !ctx.Done();
  set([&](State& s) {
    s.Phase = Phase::Indexing;
    complete = complete && s.Failed == 0;
  });
  if (auto st = writeIndex(lib, plan.plays, first, complete, topics, recommendations); !st) {
    return finish(Phase::Failed, util::Code::Target, st.error());
  }
  (void)platform::RemoveTree(lib.TempDir());  // leftovers: the next download makes it again

  if (ctx.Done()) return finish(Phase::Cancelled);
  {
    std::lock_guard lock(mu_);
    update_ = UpdateInfo{.CheckedAt = util::Time::Now()};
  }
  finish(Phase::Done);
}

}  // namespace syncer
