#pragma once
// Whether memory is still mapped in this process: what a freed buffer left behind.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace testsupport {

// True when any page that the `size` bytes from `at` touch is mapped.
inline bool AnyPageMapped(const void* at, size_t size) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<uintptr_t>(at) / page * page;
  const auto end = reinterpret_cast<uintptr_t>(at) + size;
  for (uintptr_t p = first; p < end; p += page) {
    unsigned char resident = 0;
    // Fails with ENOMEM exactly where nothing is mapped.
    if (::mincore(reinterpret_cast<void*>(p), page, &resident) == 0 || errno != ENOMEM) return true;
  }
  return false;
}

}  // namespace testsupport
