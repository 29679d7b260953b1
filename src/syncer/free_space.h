#pragma once
// Free space for a folder that may not exist yet, under the sync's name.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/free_space.h"

namespace syncer {

// platform::FreeSpaceNear.
inline std::optional<uint64_t> FreeSpace(const std::string& path) { return platform::FreeSpaceNear(path); }

}  // namespace syncer
