#pragma once
// The firmware phase of a sync: the plays whose firmware is missing or changed, on a few
// workers, under the site's rate-limit back-off; a slug the user asks for jumps the line
// through the phase's priority channel.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "library/library.h"
#include "syncer/fw_queue.h"
#include "syncer/job_frame.h"
#include "syncer/site/listing.h"
#include "syncer/slug_queue.h"
#include "syncer/throttle.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

// Fetches, checks and records one play's firmware; a 429 comes back at once.
using FirmwareStep =
    std::function<util::Status(const util::Context& ctx, const library::Library& lib, const remotePlay& play)>;
// Told of each play the phase counted, with the error it ended with.
using PlayEnded = std::function<void(const std::string& slug, const std::optional<util::Error>& err)>;

class FirmwarePhase {
 public:
  // The phase's progress goes into frame; pause is the back-off it shares with single fetches.
  FirmwarePhase(JobFrame& frame, throttle& pause, FirmwareStep fetch, PlayEnded ended);
  FirmwarePhase(const FirmwarePhase&) = delete;
  FirmwarePhase& operator=(const FirmwarePhase&) = delete;

  // Runs the plays in the given order on max(workers, 1) workers; the snapshot (the metadata
  // files as they were before the sync) tells added from updated. Opens the priority channel
  // first and closes it once every worker has ended. A worker thread the system refuses stops
  // the phase: the workers started end at their next step, and the error (ErrFault) is
  // returned.
  util::Status Run(const util::Context& ctx, const library::Library& lib, std::span<const remotePlay> plays,
                   const metaTable& snapshot, int64_t workers);

  // Hands a slug to the running phase ahead of its queue; false when no channel is open or it
  // is full.
  bool Offer(std::string slug);
  // Opens an empty channel of that room (Run does so itself), or closes it: a later Offer is
  // refused.
  void Open(size_t room = kPriorityRoom);
  void Close();

 private:
  void worker(const util::Context& ctx, const library::Library& lib, fwQueue& queue, SlugQueue& priority,
              const metaTable& snapshot);

  JobFrame& frame_;
  throttle& pause_;
  const FirmwareStep fetch_;
  const PlayEnded ended_;
  std::mutex mu_;  // guards priority_; taken after the frame's lock, never before it
  std::shared_ptr<SlugQueue> priority_;  // the workers hold their own reference
};

}  // namespace syncer
