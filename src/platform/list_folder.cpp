#include "platform/list_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// The entries read through fd, which the listing takes over.
util::Result<std::vector<FolderEntry>> listOwned(Fd fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd.Get());
  if (dir == nullptr) return util::Fail(SysError("open", path, errno));
  (void)fd.Release();  // owned by dir now
  // A duplicate shares its position with the descriptor it came from.
  ::rewinddir(dir);
  std::vector<FolderEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing.
      struct stat st {};
      folder = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), folder});
  }
  ::closedir(dir);
  if (err != 0) return util::Fail(SysError("read", path, err));
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

util::Result<std::vector<FolderEntry>> ListFolder(const std::string& path, AtLink atLink) {
  const int noFollow = atLink == AtLink::Follow ? 0 : O_NOFOLLOW;
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow));
  if (fd.Get() < 0) return util::Fail(SysError("open", path, errno));
  return listOwned(std::move(fd), path);
}

util::Result<std::vector<FolderEntry>> ListFolder(const Folder& dir) {
  Fd fd(::fcntl(dir.fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (fd.Get() < 0) return util::Fail(SysError("open", dir.path, errno));
  return listOwned(std::move(fd), dir.path);
}

}  // namespace platform
