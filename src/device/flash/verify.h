#pragma once
// After a write: the device's MD5 of each written range against the bytes sent.
#include <vector>

#include "device/session/device.h"
#include "esp/loader.h"
#include "util/error.h"

namespace device {

// A plain error (no code) for the first segment whose flash digest cannot be read or differs;
// the device's digest may come in either letter case.
util::Status verify(Device& dev, const std::vector<esp::Segment>& segments);

}  // namespace device
