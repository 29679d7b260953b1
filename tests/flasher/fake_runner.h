#pragma once
// A scripted flasher::Runner for the manager's tests, and the small waits the tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "device/runner/stop.h"
#include <string>
#include <thread>
#include <vector>

#include "flasher/manager.h"
#include "flasher/runner.h"
#include "support/poll.h"

namespace flashertest {

// A door the job thread waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once open; false when stop is requested first.
  bool Wait(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// One call the manager made.
struct Call {
  std::string entry;  // "flash" or "restore"
  device::Request request;
  std::optional<util::Context::Clock::time_point> deadline;
};

class FakeRunner : public flasher::Runner {
 public:
  // What the job does; the default ends at once without error.
  // stop is null for a flash job.
  using Body = std::function<util::Status(const util::Context&, const device::Emit&, device::StopSignal* stop)>;
  Body body = [](const util::Context&, const device::Emit&, device::StopSignal*) { return util::Status{}; };

  util::Status Flash(const util::Context& ctx, const device::Request& r, const device::Emit& emit) override {
    record("flash", ctx, r);
    return body(ctx, emit, nullptr);
  }
  util::Status Restore(const util::Context& ctx, const device::Request& r, const device::Emit& emit,
                       std::shared_ptr<device::StopSignal> stop) override {
    record("restore", ctx, r);
    return body(ctx, emit, stop.get());
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string entry, const util::Context& ctx, const device::Request& r) {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{std::move(entry), r, ctx.Deadline()});
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Waits until the manager's job has ended; fails the test when that takes unreasonably long.
inline void waitEnded(const flasher::Manager& m) {
  if (!testsupport::WaitFor([&] { return !m.Active(); })) ADD_FAILURE() << "the job did not end";
}

inline device::Event stage(device::Stage s) { return {.Type = device::EventType::Stage, .Stage = s}; }
// A stop that ends a wait, or none for a flash job.
inline std::stop_token tokenOf(const device::StopSignal* stop) { return stop ? stop->Token() : std::stop_token{}; }
inline device::Event logLine(std::string m) { return {.Type = device::EventType::Log, .Message = std::move(m)}; }

}  // namespace flashertest
