#pragma once
// The threads that answer the web view's requests: one per request in progress, so a request
// that waits (a folder chooser open for minutes) never holds up the others, up to a limit
// beyond which requests wait in line for a free thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/error.h"

namespace window {

class RequestThreads {
 public:
  explicit RequestThreads(size_t maxThreads);
  // Waits for the work in progress; work still in line is dropped unrun.
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Runs work on a free thread, starting one when every thread is busy and the limit allows.
  // An error (util::ErrFault) when no thread runs and the system refuses to start one: the work
  // is then dropped unrun.
  util::Status Post(std::move_only_function<void()> work);

 private:
  void serve(std::stop_token stop);

  const size_t max_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::move_only_function<void()>> line_;
  size_t idle_ = 0;
  std::vector<std::jthread> threads_;  // added under mu_, joined by the destructor
};

}  // namespace window
