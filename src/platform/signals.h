#pragma once
// Waiting for an interrupt or terminate signal on the main thread. Call BlockStopSignals there
// before any other thread starts: every thread inherits the mask, so the signals stay pending
// until WaitStopSignal takes the first of them instead of ending the process.
#include "util/error.h"

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread.
util::Status BlockStopSignals();

// Waits for the first SIGINT or SIGTERM, blocked beforehand, and returns its number.
util::Result<int> WaitStopSignal();

}  // namespace platform
