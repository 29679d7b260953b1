#pragma once
// The device job manager: runs one device job at a time on a thread of its own and folds the
// job's events into its state document.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/runner/event.h"
#include "device/runner/stage.h"
#include "device/runner/stop.h"
#include "flasher/job.h"
#include "flasher/runner.h"
#include "flasher/state.h"
#include "util/code.h"
#include "util/context.h"
#include "util/error.h"
#include "util/job_thread.h"

namespace flasher {

inline constexpr util::Sentinel ErrBusy{"busy"};

// Both counted from the start of the job.
inline constexpr std::chrono::minutes kFlashDeadline{10};
inline constexpr std::chrono::minutes kRestoreDeadline{30};

// The log list keeps at most this many lines, dropping the oldest kLogTrim at a time.
inline constexpr size_t kLogCap = 400;
inline constexpr size_t kLogTrim = 100;

// How long a job may run; tests shorten them.
struct Deadlines {
  std::chrono::nanoseconds Flash = kFlashDeadline;
  std::chrono::nanoseconds Restore = kRestoreDeadline;
};

class Manager {
 public:
  explicit Manager(std::shared_ptr<Runner> runner, Deadlines deadlines = {});
  // Stops a running job (its context and its stop signal) and waits for its thread.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the state, taken under the lock.
  State Snapshot() const;
  bool Active() const;
  // Back to idle; does nothing while a job runs.
  void Reset();
  // Starts a flash job; ErrBusy while another job runs. The caller does not wait for the job.
  // A job thread the system refuses is returned (util::ErrFault) and fails the job with "other".
  util::Status Start(Job job);
  // Starts a factory restore or a full-flash backup; ErrBusy while another job runs, a refused
  // thread as for Start.
  util::Status StartRestore(RestoreRequest job);
  // Asks a restore or backup to stop; false when there is none, or the job has said it can no
  // longer stop. A flash job is never stopped.
  bool Cancel();

 private:
  void run(util::Context ctx, Job job);
  void runRestore(util::Context ctx, RestoreRequest job, std::shared_ptr<device::StopSignal> stop);
  void finish(const util::Status& result);
  void fail(util::Code code, const util::Error& err);
  void event(const device::Event& e);
  // Replaces the state by a fresh running job; called under mu_.
  void begin(device::JobKind kind, device::Stage stage);
  // Starts the job thread once the previous one has been joined.
  template <class Body>
  util::Status launch(Body body);

  const std::shared_ptr<Runner> runner_;
  const Deadlines deadlines_;

  mutable std::mutex mu_;
  State state_;                  // its Logs stay empty; the lines live in logs_
  std::deque<std::string> logs_;
  std::optional<util::Context> cancel_;  // the current job's context
  std::shared_ptr<device::StopSignal> stop_;  // the current restore's; none for a flash

  // An ended job's thread is joined before the next starts.
  util::JobThread thread_;
};

// A manager over that runner with the usual deadlines: idle, an empty log list.
std::unique_ptr<Manager> New(std::shared_ptr<Runner> runner);

}  // namespace flasher
