#pragma once
// The device side of the job manager: the two job entries, called on the job thread.
#include <memory>

#include "device/runner/event.h"
#include "device/runner/request.h"
#include "device/runner/stop.h"
#include "util/context.h"
#include "util/error.h"

namespace flasher {

class Runner {
 public:
  virtual ~Runner() = default;
  // Writes a firmware image; ctx carries the job's deadline.
  virtual util::Status Flash(const util::Context& ctx, const device::Request& request, const device::Emit& emit) = 0;
  // A factory restore or a full-flash backup. A stop is asked for on `stop`; the job decides
  // when it looks, and closes the signal once it can no longer stop.
  virtual util::Status Restore(const util::Context& ctx, const device::Request& request, const device::Emit& emit,
                               std::shared_ptr<device::StopSignal> stop) = 0;
};

}  // namespace flasher
