#pragma once
// Free space for a folder that may not exist yet.
#include <cstdint>
#include <optional>
#include <string>

namespace syncer {

// Bytes available to unprivileged users on the volume that holds path; a missing path is
// measured on the nearest existing folder above it. Nothing when no answer can be found
// (callers then skip their check or leave the figure out); never fails.
std::optional<uint64_t> FreeSpace(const std::string& path);

// The same query, under the name the sync job uses.
inline std::optional<uint64_t> freeSpace(const std::string& path) { return FreeSpace(path); }

}  // namespace syncer
