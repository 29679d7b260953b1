#pragma once
// The device side of the job manager: the two job entries, called on the job thread.
#include <stop_token>

#include "device/event.h"
#include "device/request.h"
#include "util/context.h"
#include "util/error.h"

namespace flasher {

class Runner {
 public:
  virtual ~Runner() = default;
  // Writes a firmware image; ctx carries the job's deadline.
  virtual util::Status Flash(const util::Context& ctx, const device::Request& request, const device::Emit& emit) = 0;
  // A factory restore or a full-flash backup; stop is requested to ask the job to stop, and
  // the job decides when it looks.
  virtual util::Status Restore(const util::Context& ctx, const device::Request& request, const device::Emit& emit,
                               std::stop_token stop) = 0;
};

}  // namespace flasher
