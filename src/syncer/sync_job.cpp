// The catalog sync job: started on the job thread, run by a SyncRun with the manager's parts,
// ended with the run's end.
#include <mutex>
#include <utility>

#include "platform/free_memory.h"
#include "syncer/free_space.h"
#include "syncer/manager.h"
#include "syncer/sync_run.h"

namespace syncer {

util::Status Manager::Start(const std::string& root) {
  if (root.empty()) return util::Fail(ErrNoTarget);
  util::Context ctx = TRY(begin(JobKind::Sync));
  // The sync's own steps give a fault their codes; what is left (no job thread) is the
  // library's.
  return launch([this, ctx, root] { run(ctx, root); }, util::Code::Target);
}

void Manager::run(const util::Context& ctx, const std::string& root) {
  const SyncTools tools{
      .client = *Client,
      .frame = frame_,
      .catalog = catalog_,
      .catalogWorkers = CatalogWorkers,
      .maxIndexBytes = MaxIndexBytes,
      .freeSpace = freeSpace_ ? freeSpace_ : FreeSpace,
      .firmware = [this](const util::Context& c, const library::Library& lib, std::span<const remotePlay> plays,
                         const metaTable& snapshot) { return runFirmwareQueue(c, lib, plays, snapshot); },
      // The ready set holds the firmware that arrived since the index on disk was written.
      .indexWritten =
          [this] {
            ResetReady();
            onIndex_.Call();
          },
  };
  SyncEnd end = SyncRun(tools, ctx, library::Library{root}).Run();
  if (end.phase == Phase::Done) {
    std::lock_guard lock(mu_);
    update_ = UpdateInfo{.CheckedAt = util::Time::Now()};
  }
  finish(end.phase, end.code, end.err);
  // What the sync freed of the catalog goes back to the system, not only to the allocator.
  platform::ReturnFreeMemory();
}

}  // namespace syncer
