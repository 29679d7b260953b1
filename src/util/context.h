#pragma once
// Cancellation: a context ends when it is cancelled, when its deadline passes or when its
// parent ends. Waits and blocking calls watch it; copies share one state.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/error.h"

namespace util {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  void Cancel() const;
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once the context has ended, else nothing.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for the duration; returns false early when the context ends first.
  bool Sleep(Clock::duration d) const;
  // Blocks until the context ends; returns false when `stop` is requested first.
  bool WaitDone(std::stop_token stop = {}) const;
  // A stop token that is requested when the context is cancelled (not at its deadline).
  std::stop_token CancelToken() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context child(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

// Cancels a context on every way out of a scope, which ends its waits and releases it from its
// parent.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context ctx) : ctx_(std::move(ctx)) {}
  ~CancelOnExit() { ctx_.Cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context ctx_;
};

}  // namespace util
