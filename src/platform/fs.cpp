#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/fd.h"

namespace platform {

namespace {

util::Status writeFresh(const std::string& path, std::span<const unsigned char> data, mode_t mode) {
  ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.Get() < 0) return util::Fail(SysError("open", path, errno));
  if (::fchmod(fd.Get(), mode) != 0) return util::Fail(SysError("chmod", path, errno));
  TRY(WriteAll(fd.Get(), path, data));
  if (::fsync(fd.Get()) != 0) return util::Fail(SysError("sync", path, errno));
  if (fd.Close() != 0) return util::Fail(SysError("close", path, errno));
  return {};
}

}  // namespace

util::Status MakeFolders(const std::string& path) {
  std::filesystem::path p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(SysError("mkdir", path, ENOTDIR));
  }
  if (p.has_parent_path() && p.parent_path() != p) TRY(MakeFolders(p.parent_path().string()));
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return util::Fail(SysError("mkdir", path, errno));
  return {};
}

util::Status ReplaceFile(const std::string& path, const std::string& tmp, std::span<const unsigned char> data,
                         mode_t mode) {
  if (auto st = writeFresh(tmp, data, mode); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::Fail(util::Errorf("rename {} {}: {}", tmp, path, std::strerror(err)));
  }
  return {};
}

}  // namespace platform
