#pragma once
// Starting a thread as a step that can fail: the system may refuse a new thread.
#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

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

}  // namespace util
