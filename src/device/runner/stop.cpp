/*
 * Request and Close hold the same mutex, so when they race exactly one of them wins. A stop
 * already requested makes Close return false, and a closed signal makes Request return false.
 */
#include "device/runner/stop.h"

namespace device {

bool StopSignal::Request() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  source_.request_stop();
  return true;
}

bool StopSignal::Close() {
  std::lock_guard lock(mu_);
  if (source_.stop_requested()) return false;
  closed_ = true;
  return true;
}

bool StopSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace device
