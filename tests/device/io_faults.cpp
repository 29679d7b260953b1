/*
 * Replaces write() and fsync() for the whole test binary, so injected faults reach the code under
 * test. While a plan is armed, calls on descriptors whose /proc/self/fd link contains
 * plan.pathPart get short writes, ENOSPC once the space budget is spent, or EIO from fsync. All
 * other calls go straight to the kernel via syscall. mu guards plan and its running budget, and
 * the armed flag lets unarmed calls skip the lock.
 */
#include "io_faults.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace iofault {

namespace {

std::atomic<bool> armed = false;
std::mutex mu;
Plan plan;

bool affected(int fd) {
  struct stat st {};
  // With foldersOnly, a descriptor that is not a directory, or that fstat cannot inspect, is never
  // affected.
  if (plan.foldersOnly && (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) return false;
  char path[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink does not NUL-terminate, so only the first n bytes form the path.
  ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  return n > 0 && std::string(path, static_cast<size_t>(n)).find(plan.pathPart) != std::string::npos;
}

}  // namespace

void Arm(Plan p) {
  std::lock_guard lock(mu);
  plan = std::move(p);
  armed = true;
}

void Disarm() {
  std::lock_guard lock(mu);
  armed = false;
}

}  // namespace iofault

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  if (iofault::armed) {
    std::lock_guard lock(iofault::mu);
    if (iofault::plan.spaceLeft >= 0 && iofault::affected(fd)) {
      // Example: spaceLeft 10 and a 25-byte write writes 10 bytes and leaves 0; the next non-empty
      // write fails with ENOSPC.
      if (iofault::plan.spaceLeft == 0 && count > 0) {
        errno = ENOSPC;
        return -1;
      }
      count = std::min<size_t>(count, static_cast<size_t>(iofault::plan.spaceLeft));
      iofault::plan.spaceLeft -= static_cast<int64_t>(count);
    }
  }
  // Calls the kernel directly, because ::write would resolve back to this function.
  return ::syscall(SYS_write, fd, buf, count);
}

extern "C" int fsync(int fd) {
  if (iofault::armed) {
    std::lock_guard lock(iofault::mu);
    if (iofault::plan.syncFails && iofault::affected(fd)) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
