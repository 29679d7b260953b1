#pragma once
// A factory restore or a full-flash backup as the runner's Restore entry runs it: backup folder
// and log, the factory set, the device, then one of the two job bodies.
#include <memory>
#include <string>
#include <vector>

#include "device/restore/frame.h"
#include "device/runner/request.h"
#include "device/runner/runner.h"
#include "device/runner/stage.h"
#include "device/runner/stop.h"
#include "esp/loader.h"
#include "util/context.h"
#include "util/error.h"

namespace device {

struct restoreJob : restoreFrame {
  JobKind kind = JobKind::Restore;  // Restore or Backup
  std::string firmwareDir;          // the unpacked factory set (restore)
  bool fullBackup = false;          // a restore first saves the whole flash

  // The job the runner's Restore entry builds for a request.
  static restoreJob make(const Runner& runner, const util::Context& ctx, const Request& request, const Emit& emit,
                         std::shared_ptr<StopSignal> stop);

  // Runs the job and, on success, emits its complete event. A fault escapes to the job thread's
  // guard (the device job manager's), which turns it into an internal error.
  util::Status execute();
  util::Result<restoreResult> run();
};

// The factory set in table order, each file checked against its size and digest.
util::Result<std::vector<esp::Segment>> loadFactory(const std::string& firmwareDir);

// The two job bodies, on the open device.
util::Result<restoreResult> factoryRestore(restoreFrame& job, Device& dev, const std::vector<esp::Segment>& segments,
                                           bool fullBackup);
util::Result<restoreResult> flashBackup(restoreFrame& job, Device& dev);

}  // namespace device
