#pragma once
// The deadline watcher of an open device.
#include <functional>
#include <memory>

#include "device/session/device.h"
#include "util/context.h"
#include "util/error.h"

namespace device {

// Starts a thread that closes dev when ctx ends, which makes a pending serial exchange fail.
// The returned stop function ends the watcher without touching dev and waits for it; call it
// before closing or releasing dev. dev must outlive the watcher. ErrFault when the system
// refuses the thread.
util::Result<std::function<void()>> closeOnDone(const util::Context& ctx, Device& dev);

// A job's connected device: the deadline watcher runs over it once Watch has started it, and
// however the job leaves, the watcher stops first and then the device is closed.
class WatchedDevice {
 public:
  explicit WatchedDevice(std::unique_ptr<Device> dev) : dev_(std::move(dev)) {}
  // Starts the deadline watcher of ctx (closeOnDone); call it once.
  util::Status Watch(const util::Context& ctx);
  ~WatchedDevice();
  WatchedDevice(const WatchedDevice&) = delete;
  WatchedDevice& operator=(const WatchedDevice&) = delete;
  Device& operator*() { return *dev_; }
  Device* operator->() { return dev_.get(); }

 private:
  std::unique_ptr<Device> dev_;
  std::function<void()> stopWatcher_;
};

}  // namespace device
