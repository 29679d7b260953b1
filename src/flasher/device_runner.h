#pragma once
// The manager's runner in the program: the device runner behind the flasher::Runner interface.
#include <memory>

#include "device/runner/runner.h"
#include "flasher/runner.h"

namespace flasher {

class DeviceRunner final : public Runner {
 public:
  explicit DeviceRunner(device::Runner runner = {}) : runner_(std::move(runner)) {}

  util::Status Flash(const util::Context& ctx, const device::Request& request, const device::Emit& emit) override {
    return runner_.Flash(ctx, request, emit);
  }
  util::Status Restore(const util::Context& ctx, const device::Request& request, const device::Emit& emit,
                       std::shared_ptr<device::StopSignal> stop) override {
    return runner_.Restore(ctx, request, emit, std::move(stop));
  }

 private:
  device::Runner runner_;
};

// A runner over the device runner's defaults, as the program creates it.
inline std::shared_ptr<Runner> NewDeviceRunner(device::Runner runner = {}) {
  return std::make_shared<DeviceRunner>(std::move(runner));
}

}  // namespace flasher
