#include "platform/own_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/walk_step.h"

namespace platform {

util::Result<std::optional<mode_t>> KeepFolderPrivate(const std::string& path) {
  // One open folder for the look and the change, so both concern the same folder.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return util::Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return util::Fail(SysError("stat", path, errno));
  TRY(RequireOwn(st, "", path));
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::nullopt;
  if (::fchmod(fd.Get(), 0700) != 0) return util::Fail(SysError("chmod", path, errno));
  return mode;
}

}  // namespace platform
