/*
 * Free-space lookups go straight to the platform layer.
 */
#include "device/runner/disk.h"

#include "platform/free_space.h"

namespace device {

util::Result<uint64_t> diskFree(const std::string& path) { return platform::FreeBytes(path); }

}  // namespace device
