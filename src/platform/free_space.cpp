#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace platform {

util::Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) {
    return util::Fail(util::Errorf("statvfs {}: {}", path, std::strerror(errno)));
  }
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace platform
