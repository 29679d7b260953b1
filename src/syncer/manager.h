#pragma once
// The sync manager: the one long-lived object behind every background activity of the library.
// A thin front over its parts: it runs one job at a time (a catalog sync or a library move) in
// its job frame, and keeps the update and single-fetch records, the ready set, the rate-limit
// back-off, the index hook and the single fetch.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "library/index.h"
#include "library/library.h"
#include "syncer/catalog_step.h"
#include "syncer/fetcher.h"
#include "syncer/firmware_fetch.h"
#include "syncer/firmware_phase.h"
#include "syncer/fw_queue.h"
#include "syncer/job_frame.h"
#include "syncer/meta_store.h"
#include "syncer/index_hook.h"
#include "syncer/move/library_move.h"
#include "syncer/ready_set.h"
#include "syncer/state.h"
#include "syncer/throttle.h"
#include "util/code.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

class Client;

// A sync asked for without a library folder. The JSON API passes the text on as its code.
inline constexpr util::Sentinel ErrNoTarget{"target"};
// How a single fetch handed to a sync's firmware phase ends when the phase did not fetch it.
inline constexpr util::Sentinel ErrNotFetched{"the sync ended without fetching this firmware"};

struct Options {
  // The sampler's clock; empty gives a tick every second. Tests hand out ticks themselves.
  SpeedTick Tick;
  // The library move's rename; empty gives rename(2). Tests make it fail to force a copy.
  RenameStep MoveRename;
  // Called on the job thread after each file a library move has copied, with its relative path.
  CopiedHook MoveCopied;
  // The rate-limit back-off's clock and waits; empty: the wall clock and real waits. Tests
  // run the pauses of minutes on a clock of their own.
  WallClock PauseClock;
  Sleeper PauseWait;
  // How long a single fetch outside a sync may take.
  std::chrono::milliseconds FetchLimit{300'000};
  // The free bytes on the volume of a folder, for a sync's free-space check; empty: the
  // volume's own figures (FreeSpace). Tests stand in a volume of any size.
  std::function<std::optional<uint64_t>(const std::string& folder)> FreeSpace;
};

class Manager {
 public:
  explicit Manager(std::shared_ptr<syncer::Client> client, Options options = {});
  // Cancels a running job and waits for its threads.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The community site client.
  const std::shared_ptr<syncer::Client> Client;
  // Pool sizes of the catalog and the firmware phase of a sync; set before the first job.
  int64_t CatalogWorkers = 8;
  int64_t FirmwareWorkers = 2;
  // The largest index a sync writes: what the library's reader takes (tests set less).
  size_t MaxIndexBytes = library::kMaxIndexFile;

  // Sets the index hook, called after each successful index write of a sync and after a
  // completed library move, never with the manager's lock held. Waits for a call of the old
  // hook to end, so the old hook is never called after this returns; the hook must not call
  // OnIndex itself.
  void OnIndex(std::function<void()> hook);

  // A copy of the job state; "bytesDone" is the byte counter as it is now.
  State Snapshot() const;
  UpdateInfo Update() const;
  FetchState Fetch() const;
  bool Running() const;
  ReadyList Ready() const;
  // Empties the ready set; the version grows also when it was empty.
  void ResetReady();
  // Cancels the running job's context; nothing when no job runs. A single fetch outside a job
  // is not touched.
  void Cancel();

  // Compares the first page of the site's listing with the index (nothing: no library index yet)
  // and stores the result as the update record. Skipped while a check or a job runs.
  void CheckUpdates(const util::Context& ctx, const library::Index* index);

  // Moves the library from `from` to `to` as a job of kind "move": refuses at once with the
  // error of CheckMoveTarget (ErrNotEmpty stays testable), ErrBusy or ErrFault (a thread the
  // system refuses), else starts the job and returns. The job renames the folder, or copies it
  // with progress when the rename fails, and then calls commit; a failed commit undoes the
  // move. Ends "done" (the index hook called), "failed" with code "target" (or "other" for a
  // fault), or "cancelled" (only a copy can be cancelled).
  util::Status Move(const std::string& from, const std::string& to, CommitStep commit);

  // Starts a catalog sync of the library folder root on the job thread and returns at once.
  // Errors: ErrNoTarget when root is empty (also while a job runs), ErrBusy while a job or a
  // single fetch runs, ErrFault when the system refuses a thread (the job, if it began, ends
  // "failed" with code "target"). The sync ends "done", "failed" (code "target", "network" or
  // "disk_space"; a fault takes the code of the step it broke) or "cancelled".
  util::Status Start(const std::string& root);

  // Fetches one play's firmware now, never blocking on the download: done at once when the
  // library's copy is current, handed to a sync's firmware phase, else run on a thread of its
  // own. Errors: "invalid play", "play not found", a "remote" part that does not decode,
  // ErrNoFirmware, ErrBusy (another single fetch, or a job in any other phase), ErrFault when
  // the system refuses the fetch's thread (the fetch record is then as it was).
  util::Status FetchOne(const std::string& root, const std::string& slug);

 private:
  // ---- the job frame's steps, as the jobs use them ----
  // Begins a job; busy also while a single fetch runs.
  util::Result<util::Context> begin(JobKind kind);
  template <class Change>
  void set(Change&& change) {
    frame_.Set(std::forward<Change>(change));
  }
  // Ends the job and drops the priority queue.
  void finish(Phase phase, std::optional<util::Code> code = std::nullopt,
              const std::optional<util::Error>& err = std::nullopt);
  void stop(const util::Context& ctx, const util::Error& err) { frame_.Stop(ctx, err); }
  util::Status launch(std::function<void()> body, util::Code faultCode = util::Code::Other) {
    return frame_.Launch(std::move(body), faultCode);
  }

  // ---- firmware phase and single fetch (fetch_one.cpp) ----
  // The sync's firmware phase on FirmwareWorkers workers; once it returns, a single fetch
  // handed to it that it did not fetch has ended with ErrNotFetched.
  util::Status runFirmwareQueue(const util::Context& ctx, const library::Library& lib,
                                std::span<const remotePlay> plays, const metaTable& snapshot);
  // One play's firmware, marked ready once it is recorded.
  util::Status fetchFirmware(const util::Context& ctx, const library::Library& lib, const remotePlay& play);
  // Ends the single fetch of slug, if it is the running one.
  void fetchDone(const std::string& slug, const std::optional<util::Error>& err);
  // The single fetch outside a sync, on fetchThread_.
  void fetchAlone(const std::string& root, const remotePlay& play);

  // ---- catalog sync (sync_job.cpp) ----
  // The sync job's body: a SyncRun with the manager's parts; an index it writes empties the
  // ready set and calls the index hook. Ends the job.
  void run(const util::Context& ctx, const std::string& root);

  const std::function<std::optional<uint64_t>(const std::string&)> freeSpace_;

  // The manager lock: guards the job record inside frame_, update_, fetch_ and fetchThread_. Taken before the rate-limit lock and the firmware phase's channel lock, never
  // after them; never held together with the metadata lock.
  mutable std::mutex mu_;
  // The sync or move job; its record is under mu_.
  JobFrame frame_;
  // The move job's body.
  const LibraryMove mover_;
  // The sync's downloads, counted into the frame; the writer of the metadata files (its lock is
  // never held with mu_); the avatars of this process; the catalog step of each play.
  const Fetcher fetcher_;
  MetaStore meta_;
  AvatarCache avatars_;
  const CatalogStep catalog_;
  const FirmwareFetch firmwareFetch_;
  // The sync's firmware phase and its priority channel, which a single fetch uses under mu_.
  FirmwarePhase firmware_;
  UpdateInfo update_;
  FetchState fetch_;
  ReadySet ready_;
  std::jthread fetchThread_;  // the last single fetch outside a sync; replaced by the next one

  // Called without the manager's lock; its own lock is never taken with mu_ held.
  IndexHook onIndex_;

  // The rate-limit back-off, shared by syncs and single fetches for the manager's life; its
  // lock is taken after mu_, never before it.
  throttle throttle_;
  // Ends with the manager: the parent of each single fetch's own context.
  const util::Context life_ = util::Context::Background().WithCancel();
  const std::chrono::milliseconds fetchLimit_;
};

// A manager with that client, 8 catalog and 2 firmware workers, idle, an empty ready set.
std::unique_ptr<Manager> New(std::shared_ptr<Client> client);

}  // namespace syncer
