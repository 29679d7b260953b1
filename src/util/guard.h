#pragma once
// The fault guard around a job or a request: exceptions, which this program only expects from
// flaws, become errors at the boundary of the work they broke.
#include <functional>

#include "util/error.h"

namespace util {

// A fault: an exception caught by guard, or a thread that could not be started. Callers tell it
// by identity, to report it as "other" rather than as a failure of the user's input or network.
inline constexpr util::Sentinel ErrFault{"internal error"};

// Runs body and returns its result. An exception escaping body becomes the error
// "internal error: <what>\n<stack trace of the throw>" (ErrFault); it never leaves the guard.
util::Status guard(const std::function<util::Status()>& body);

}  // namespace util
