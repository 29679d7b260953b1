#pragma once
// The thread of a manager that runs one job at a time: each job's body starts on a thread of its
// own once the last job's thread has been joined, so a job's last steps never overlap the next
// job's first ones and no thread outlives its manager.
#include <mutex>
#include <thread>
#include <utility>

#include "util/error.h"
#include "util/start_thread.h"

namespace util {

class JobThread {
 public:
  JobThread() = default;
  // Waits for the last job's thread.
  ~JobThread() { Join(); }
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Joins the last job's thread, then starts body on a new one. Call it once the last job has
  // ended, so only its thread's last steps can remain. A thread the system refuses comes back
  // as StartThread's error (ErrFault), and body never runs.
  template <class Body>
  util::Status Launch(Body&& body) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.join();
    return util::StartThread(thread_, std::forward<Body>(body));
  }

  // Waits for the last job's thread, if any. The job must have been told to end.
  void Join() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;  // serialises the hand-over; never held by a job's body
  std::jthread thread_;
};

}  // namespace util
