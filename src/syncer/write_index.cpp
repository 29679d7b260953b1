// The library index written from the plays of a sync and what their folders hold now.
#include <map>
#include <utility>

#include "syncer/site/client.h"
#include "syncer/index_build.h"
#include "syncer/manager.h"

namespace syncer {

util::Status Manager::writeIndex(const library::Library& lib, const std::vector<remotePlay>& plays,
                                 const listResponse& first, bool complete, const std::vector<library::Topic>& topics,
                                 const std::vector<int64_t>& recommendations) {
  // Read again: the catalog step and the firmware downloads have changed them since the plan.
  std::map<std::string, localState> locals;
  for (const auto& p : plays) {
    if (auto record = readMeta(lib, p.Slug)) locals.emplace(p.Slug, std::move(record->Local));
  }
  builtIndex built = buildIndex(lib.Root, plays, locals, first, complete, topics, recommendations, Client->Origin());
  set([&](State& s) { s.Removed = built.Removed; });
  TRY(lib.SaveIndex(built.Index));
  // The ready set holds the firmware that arrived since the index on disk was written.
  ResetReady();
  callOnIndex();
  return {};
}

}  // namespace syncer
