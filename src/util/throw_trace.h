#pragma once
// Stack traces of thrown exceptions: every throw records the throwing thread's stack, so a
// handler far up can show where the fault happened.
#include <string>

namespace util {

// Inside a catch handler: the stack at the throw of the exception being handled, one frame a
// line with demangled names. When that throw was not recorded (it came from another thread,
// say), the stack of the handler instead.
std::string currentExceptionTrace();

}  // namespace util
