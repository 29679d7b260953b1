#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "library/library.h"
#include "syncer/site/client.h"
#include "syncer/fault_log.h"
#include "syncer/manager.h"
#include "util/guard.h"

namespace syncer {

namespace {

// The first page of the listing against the index, into result.
void compare(const Client& client, const util::Context& ctx, const library::Index* index, UpdateInfo& result) {
  auto first = client.page(ctx, Query{}, 0);
  if (!first) {
    result.Error = stateError(first.error().Message());
    return;
  }
  if (!index) return;
  std::map<int64_t, int64_t> revisions;  // play id -> revision held in the library
  int64_t held = 0;
  for (const auto& p : index->Vezed) {
    if (p.Removed) continue;
    revisions[p.ID] = p.RevisionID;
    held++;
  }
  int64_t changes = 0;
  std::set<std::string> slugs;
  for (const auto& p : first->Vezed) {
    // A play the sync would not keep is never in the index: it is no change. The sync keeps the
    // first play listed with a slug, and the first page is where the listing begins.
    if (!library::ValidSlug(p.Slug) || !slugs.insert(p.Slug).second) continue;
    auto it = revisions.find(p.ID);
    if (it == revisions.end() || it->second != p.RevisionID) changes++;
  }
  // Plays beyond the first page: at least the difference in count has changed, not counting
  // the plays of the site's total that the last sync did not keep. A total below what the
  // library holds (any number may come) is no difference, never a wrapped one.
  const int64_t total = first->Pagination.Total;
  const int64_t skipped = std::max<int64_t>(index->Skipped, 0);
  if (total > held && total - held > skipped) changes = std::max(changes, total - held - skipped);
  result.Changes = changes;
  result.Available = changes > 0;
}

}  // namespace

void Manager::CheckUpdates(const util::Context& ctx, const library::Index* index) {
  {
    std::lock_guard lock(mu_);
    if (update_.Checking || frame_.Locked().Running) return;
    update_.Checking = true;
  }
  UpdateInfo result;
  result.CheckedAt = util::Time::Now();
  // A fault is the check's error: "checking" must not stay set.
  auto st = util::guard([&] {
    compare(*Client, ctx, index, result);
    return util::Status{};
  });
  if (!st) {
    result = UpdateInfo{.CheckedAt = result.CheckedAt,
                        .Error = stateError(logFault("update check", st.error()).Message())};
  }
  std::lock_guard lock(mu_);
  update_ = std::move(result);
}

}  // namespace syncer
