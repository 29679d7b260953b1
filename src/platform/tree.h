#pragma once
// Whole folder trees: removing one, and flushing what was written into one to stable storage.
#include <string>

#include "util/error.h"

namespace platform {

// Removes path and, when it is a folder, everything in it. Links are removed, never followed.
// Goes on past entries it cannot remove, so as little as possible is left, and returns the
// first error ("remove <path>: <reason>"). A missing path is not an error.
util::Status RemoveTree(const std::string& path);

// Flushes every file of the volume holding path to stable storage.
util::Status SyncVolume(const std::string& path);

}  // namespace platform
