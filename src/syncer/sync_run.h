#pragma once
// One catalog sync from start to end: it carries the sync's context, its library, the listing's
// first page, the topics and recommendations and the plan, so that its run reads as its phases.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "library/index.h"
#include "library/library.h"
#include "syncer/catalog_step.h"
#include "syncer/fw_queue.h"
#include "syncer/job_frame.h"
#include "syncer/site/client.h"
#include "syncer/sync_plan.h"
#include "util/code.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

// How a sync ended, for the job frame's Finish.
struct SyncEnd {
  Phase phase = Phase::Done;
  std::optional<util::Code> code;
  std::optional<util::Error> err;
};

// What a sync uses of its manager.
struct SyncTools {
  const Client& client;
  JobFrame& frame;
  const CatalogStep& catalog;
  int64_t catalogWorkers = 8;
  // The largest index written; a larger one fails the sync and the index on disk stays.
  size_t maxIndexBytes = library::kMaxIndexFile;
  // The free bytes for the library folder (nothing when unknown).
  std::function<std::optional<uint64_t>(const std::string& folder)> freeSpace;
  // The firmware phase over the plays in download order.
  std::function<util::Status(const util::Context&, const library::Library&, std::span<const remotePlay>,
                             const metaTable& snapshot)>
      firmware;
  // Called after each index write that succeeded.
  std::function<void()> indexWritten;
};

class SyncRun {
 public:
  SyncRun(const SyncTools& tools, util::Context ctx, library::Library lib)
      : tools_(tools), ctx_(std::move(ctx)), lib_(std::move(lib)) {}

  // The folders, the listing, topics and recommendations, the plan against the free space, the
  // catalog phase, the first index write, the firmware phase and the final index write.
  SyncEnd Run();

 private:
  // Runs one step; a fault in it ends the sync "failed" with code.
  std::optional<SyncEnd> step(util::Code code, const std::function<std::optional<SyncEnd>()>& body);
  // Each step gives the sync's end when it stops there.
  std::optional<SyncEnd> makeFolders();
  std::optional<SyncEnd> list();
  std::optional<SyncEnd> plan();
  std::optional<SyncEnd> checkSpace() const;
  // ErrLowSpace once the library's volume has less free than the firmware planned and the
  // picture reserve; asked before each picture the catalog phase downloads.
  util::Status room() const;
  std::optional<SyncEnd> catalogPhase();
  std::optional<SyncEnd> firmwarePhase();
  SyncEnd finalIndex();
  // Builds the index from the plays and their metadata files as they are now and saves it; the
  // sync's last write lets the plan go first.
  util::Status writeIndex(bool complete, bool last = false);

  const SyncTools& tools_;
  const util::Context ctx_;
  library::Library lib_;  // holds the temporary folder once the folders are made
  listResponse first_;  // without its plays, which are in the plan
  std::vector<remotePlay> listed_;  // the listing, until the plan takes it
  std::vector<library::Topic> topics_;
  std::vector<int64_t> recommendations_;
  syncPlan plan_;
};

}  // namespace syncer
