#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

#include "instance/instance.h"

namespace instance {

void Lock::Release() {
  if (fd_.Get() < 0) return;
  // teardown: closing ends the lock even when the unlock was refused
  (void)::flock(fd_.Get(), LOCK_UN);
  (void)fd_.Close();
}

util::Result<Lock> Acquire(const std::string& folder) {
  std::string path = (std::filesystem::path(folder) / LockFileName).string();
  // Close-on-exec, so a program we start (the file manager) cannot keep the lock after we end;
  // no link is followed, so nothing else is opened in the lock file's place.
  platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.Get() < 0) return util::Fail(platform::SysError("open", path, errno));
  // A whole-file lock belongs to the open file, so a second Acquire in this same process
  // (a new open file) is refused too, unlike a record lock.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return util::Fail(ErrAlreadyRunning);
  return Lock(std::move(fd));
}

}  // namespace instance
