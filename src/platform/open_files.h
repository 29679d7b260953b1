#pragma once
// The process's limit on open files.
#include <cstdint>

namespace platform {

// Raises the soft limit on open files to the hard one (desktop sessions often start at 1024,
// far below what the hard limit allows) and returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

// Puts back the soft limit the process started with, for a program about to be started: one
// that waits on descriptors with select() breaks above 1024. Safe between fork and exec.
void RestoreOpenFileLimit();

}  // namespace platform
