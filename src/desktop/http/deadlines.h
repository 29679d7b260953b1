#pragma once
// Deadlines for connections of an event-driven listener that only knows idle time-outs: a
// header that keeps dribbling in is never idle. A connection whose deadline passes is shut down
// from a thread of its own, and the listener then sees it end.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "util/error.h"

namespace desktop {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread that watches the deadlines.
  static util::Result<std::unique_ptr<Deadlines>> Start();
  ~Deadlines();  // stops watching; the connections are left as they are
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // A connection, by key, with its socket. The socket must stay open until Remove returns.
  void Add(const void* key, int fd, Clock::duration within);
  // A new deadline from now; a key not (or no longer) known is ignored.
  void Arm(const void* key, Clock::duration within);
  // No deadline until the next Arm.
  void Disarm(const void* key);
  void Remove(const void* key);

  Deadlines() = default;  // through Start

 private:
  struct Entry {
    int fd;
    Clock::time_point due;
  };
  void watch(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<const void*, Entry> entries_;
  std::jthread thread_;
};

}  // namespace desktop
