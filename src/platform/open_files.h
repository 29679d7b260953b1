#pragma once
// The process's limit on open files.
#include <cstdint>

namespace platform {

// Raises the soft limit on open files to the hard one (desktop sessions often start at 1024,
// far below what the hard limit allows) and returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

}  // namespace platform
