#pragma once
// The deadline watcher of an open device.
#include <functional>

#include "device/device.h"
#include "util/context.h"

namespace device {

// Starts a thread that closes dev when ctx ends, which makes a pending serial exchange fail.
// The returned stop function ends the watcher without touching dev and waits for it; call it
// before closing or releasing dev. dev must outlive the watcher.
std::function<void()> closeOnDone(const util::Context& ctx, Device& dev);

}  // namespace device
