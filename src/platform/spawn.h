#pragma once
// Starting a program that outlives the call: never through a shell, never waited for, never left
// behind as our zombie.
#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

// Starts `program` (looked up in PATH when it has no slash) with `args` after its name, and
// returns once it runs. It is started through an intermediate process that ends at once, so the
// system adopts and reaps it; in a session of its own, with standard input and output on
// /dev/null, no other descriptor of ours, no signal blocked or ignored. The error is the one of
// starting it ("start <program>: <reason>"), absent when it started.
util::Status StartDetached(const std::string& program, const std::vector<std::string>& args);

// Shows a folder in the system's file manager: the desktop's opener with the path as its only
// argument. Returns once the opener has started.
util::Status Reveal(const std::string& path);

}  // namespace platform
