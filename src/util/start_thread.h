#pragma once
// Starting a thread as a step that can fail: the system may refuse a new thread.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/guard.h"

namespace util {

// Starts body on a new thread held by `thread`. A thread the system refuses comes back as the
// error "start a thread: <reason>" (ErrFault), with `thread` left without one.
template <class Body>
util::Status StartThread(std::jthread& thread, Body&& body) {
  try {
    thread = std::jthread(std::forward<Body>(body));
    return {};
  } catch (const std::system_error& e) {
    return util::Fail(util::Error::Wrapped(fmt::format("start a thread: {}", e.what()), ErrFault));
  }
}

// Starts `count` threads, each running body, into `pool`. Stops at the first thread the system
// refuses and returns its error; the threads started so far are in `pool` either way.
template <class Body>
util::Status StartThreads(std::vector<std::jthread>& pool, int64_t count, const Body& body) {
  pool.reserve(pool.size() + static_cast<size_t>(std::max<int64_t>(count, 0)));
  for (int64_t i = 0; i < count; i++) {
    std::jthread thread;
    TRY(StartThread(thread, body));
    pool.push_back(std::move(thread));
  }
  return {};
}

}  // namespace util
