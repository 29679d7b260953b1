#pragma once
// Free space of a volume.
#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace platform {

// Bytes available to unprivileged users on the volume that holds path.
util::Result<uint64_t> FreeBytes(const std::string& path);

// The same for a folder that may not exist yet: a missing path is measured on the nearest
// existing folder above it. Nothing when no answer can be found (callers then skip their check
// or leave the figure out); never fails.
std::optional<uint64_t> FreeSpaceNear(const std::string& path);

}  // namespace platform
