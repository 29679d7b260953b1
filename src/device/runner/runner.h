#pragma once
// The device side of the device job manager. The zero value is a working runner with every
// default; it keeps no state and copies behave the same.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "device/runner/event.h"
#include "device/runner/request.h"
#include "device/runner/stop.h"
#include "device/session/device.h"
#include "device/session/ports.h"
#include "util/context.h"
#include "util/error.h"

namespace device {

using Lister = std::function<util::Result<std::vector<Candidate>>()>;

struct Runner {
  Connector Connect;                      // empty: ConnectSerial
  Lister List;                            // empty: listCandidates
  std::chrono::nanoseconds WaitTimeout{}; // how long a restore waits for a gadget; <= 0: 150 s

  // Checks that the port is listed, then runs the flash job. A fault escapes to the job thread's
  // guard (the device job manager's).
  util::Status Flash(const util::Context& ctx, const Request& request, const Emit& emit) const;

  // Runs a factory restore, or a full-flash backup when request.Kind is Backup, finding the
  // gadget itself when no port is named. A stop asked for on `stop` is honoured until writing is
  // due; the job then closes the signal.
  util::Status Restore(const util::Context& ctx, const Request& request, const Emit& emit,
                       std::shared_ptr<StopSignal> stop) const;

  // The USB ports shown to the user, recommended first. ctx is not consulted.
  util::Result<std::vector<PortEntry>> Ports(const util::Context& ctx) const;

  Connector connector() const;
  util::Result<std::vector<Candidate>> list() const;
  std::chrono::nanoseconds waitTimeout() const;
  // Whether path is listed, ignoring letter case; a failed listing counts as present.
  bool portPresent(const std::string& path) const;
};

}  // namespace device
