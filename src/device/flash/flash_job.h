#pragma once
// The flash job: checks the image, connects, writes it at offset 0, verifies and resets.
#include "device/runner/event.h"
#include "device/runner/request.h"
#include "device/session/device.h"
#include "util/context.h"
#include "util/error.h"

namespace device {

util::Status flashImage(const util::Context& ctx, const Connector& connect, const Emit& emit, const Request& request);

}  // namespace device
