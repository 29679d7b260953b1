#include "desktop/http/deadlines.h"

#include <sys/socket.h>

#include "util/start_thread.h"

namespace desktop {

namespace {

// How late a deadline may be acted on.
constexpr auto kTick = std::chrono::milliseconds(50);

}  // namespace

util::Result<std::unique_ptr<Deadlines>> Deadlines::Start() {
  auto d = std::make_unique<Deadlines>();
  Deadlines* self = d.get();
  TRY(util::StartThread(d->thread_, [self](std::stop_token stop) { self->watch(stop); }));
  return d;
}

Deadlines::~Deadlines() {
  thread_.request_stop();
  cv_.notify_all();
}

void Deadlines::Add(const void* key, int fd, Clock::duration within) {
  std::lock_guard lock(mu_);
  entries_[key] = Entry{fd, Clock::now() + within};
}

void Deadlines::Arm(const void* key, Clock::duration within) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) it->second.due = Clock::now() + within;
}

void Deadlines::Disarm(const void* key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) it->second.due = Clock::time_point::max();
}

void Deadlines::Remove(const void* key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void Deadlines::watch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    cv_.wait_for(lock, stop, kTick, [] { return false; });
    auto now = Clock::now();
    for (auto& [key, e] : entries_) {
      if (e.due > now) continue;
      // Under the lock, so the listener cannot close the socket meanwhile (it removes the entry
      // first). The listener then reads the end and closes the connection as usual.
      (void)::shutdown(e.fd, SHUT_RDWR);  // a socket already shut down is no matter
      e.due = Clock::time_point::max();
    }
  }
}

}  // namespace desktop
