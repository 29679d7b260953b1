#pragma once
// The fault guard around a device job.
#include <functional>

#include "util/error.h"

namespace util {

// Runs body and returns its result. An exception escaping body becomes the plain error
// "internal error: <what>\n<stack trace of the throw>"; it never leaves the guard.
util::Status guard(const std::function<util::Status()>& body);

}  // namespace util
