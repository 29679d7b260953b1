#pragma once
// Free space for backups.
#include <cstdint>
#include <string>

#include "util/error.h"

namespace device {

// Bytes available to unprivileged users on the volume that holds path.
util::Result<uint64_t> diskFree(const std::string& path);

}  // namespace device
