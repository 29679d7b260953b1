#include "util/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace util {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's stop source alive
  std::optional<std::stop_callback<std::function<void()>>> fromParent;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  std::stop_source src = s->source;
  s->fromParent.emplace(state_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  return Context(std::move(s));
}

Context Context::WithCancel() const { return child(std::nullopt); }
Context Context::WithDeadline(Clock::time_point d) const { return child(d); }

void Context::Cancel() const { state_->source.request_stop(); }

std::optional<Error> Context::Err() const {
  if (state_->source.stop_requested()) return Error(ErrCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error(ErrDeadlineExceeded);
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::CancelToken() const { return state_->source.get_token(); }

namespace {

// Waits until `until`, or until either token is requested; returns true when a token ended it.
bool waitUntil(Context::Clock::time_point until, std::stop_token a, std::stop_token b) {
  std::mutex m;
  std::condition_variable_any cv;
  // The callback outlives the lock: its destructor waits for a running callback, which needs m.
  std::stop_callback cb(b, [&] {
    std::lock_guard g(m);
    cv.notify_all();
  });
  std::unique_lock lock(m);
  return cv.wait_until(lock, a, until, [&] { return b.stop_requested(); }) || a.stop_requested();
}

}  // namespace

bool Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool cutShort = state_->deadline && *state_->deadline < until;
  if (waitUntil(cutShort ? *state_->deadline : until, CancelToken(), {})) return false;
  return !cutShort;
}

bool Context::WaitDone(std::stop_token stop) const {
  for (;;) {
    if (stop.stop_requested()) return false;
    if (Done()) return true;
    // Waits are cut to an hour so a far deadline never overflows the clock arithmetic.
    auto until = Clock::now() + std::chrono::hours(1);
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    waitUntil(until, CancelToken(), stop);
  }
}

}  // namespace util
