#include "device/runner/watcher.h"

#include <memory>
#include <thread>

#include "util/start_thread.h"

namespace device {

util::Result<std::function<void()>> closeOnDone(const util::Context& ctx, Device& dev) {
  // Shared so the stop function stays copyable; the last owner joins the thread.
  auto watcher = std::make_shared<std::jthread>();
  TRY(util::StartThread(*watcher, [ctx, &dev](std::stop_token stop) {
    if (ctx.WaitDone(stop)) (void)dev.Close();  // deadline
  }));
  return std::function<void()>([watcher] {
    watcher->request_stop();
    if (watcher->joinable()) watcher->join();
  });
}

util::Status WatchedDevice::Watch(const util::Context& ctx) {
  stopWatcher_ = TRY(closeOnDone(ctx, *dev_));
  return {};
}

WatchedDevice::~WatchedDevice() {
  if (stopWatcher_) stopWatcher_();
  (void)dev_->Close();  // teardown
}

}  // namespace device
