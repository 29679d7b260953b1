#include "device/runner/watcher.h"

#include <memory>
#include <thread>

namespace device {

std::function<void()> closeOnDone(const util::Context& ctx, Device& dev) {
  // Shared so the stop function stays copyable; the last owner joins the thread.
  auto watcher = std::make_shared<std::jthread>([ctx, &dev](std::stop_token stop) {
    if (ctx.WaitDone(stop)) (void)dev.Close();  // deadline
  });
  return [watcher] {
    watcher->request_stop();
    if (watcher->joinable()) watcher->join();
  };
}

WatchedDevice::WatchedDevice(std::unique_ptr<Device> dev, const util::Context* ctx) : dev_(std::move(dev)) {
  if (ctx) stopWatcher_ = closeOnDone(*ctx, *dev_);
}

WatchedDevice::~WatchedDevice() {
  if (stopWatcher_) stopWatcher_();
  (void)dev_->Close();  // teardown
}

}  // namespace device
