#pragma once
// Free space of a volume.
#include <cstdint>
#include <string>

#include "util/error.h"

namespace platform {

// Bytes available to unprivileged users on the volume that holds path.
util::Result<uint64_t> FreeBytes(const std::string& path);

}  // namespace platform
