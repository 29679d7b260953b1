/*
 * Runs posted work on a pool that grows on demand. Post queues the work and starts a thread only
 * when the waiting work outnumbers the idle threads and the limit allows. Each thread loops in
 * serve, counting itself idle while it waits on wake_.
 */
#include "window/request_threads.h"

#include "util/log.h"
#include "util/start_thread.h"

namespace window {

RequestThreads::RequestThreads(size_t maxThreads) : max_(maxThreads) {}

RequestThreads::~RequestThreads() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out under the lock, so they join with mu_ free, since serve needs it
    // to return. Clearing the line makes a stopped wait return false.
    threads = std::move(threads_);
    line_.clear();
  }
  for (auto& t : threads) t.request_stop();
  wake_.notify_all();
  // The jthreads join as they go.
}

util::Status RequestThreads::Post(std::move_only_function<void()> work) {
  std::unique_lock lock(mu_);
  line_.push_back(std::move(work));
  // For example, with one idle thread and two pieces of work waiting, a thread is started.
  if (line_.size() > idle_ && threads_.size() < max_) {
    std::jthread thread;
    auto started = util::StartThread(thread, [this](std::stop_token stop) { serve(stop); });
    if (started) {
      threads_.push_back(std::move(thread));
    } else if (threads_.empty()) {
      line_.pop_back();
      return started;
    } else {
      // A running thread takes the work once it is free.
      util::Logf("window: {}", started.error().Message());
    }
  }
  lock.unlock();
  wake_.notify_one();
  return {};
}

void RequestThreads::serve(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    bool more = wake_.wait(lock, stop, [this] { return !line_.empty(); });
    --idle_;
    if (!more) return;
    auto work = std::move(line_.front());
    line_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace window
