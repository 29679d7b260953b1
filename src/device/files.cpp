/*
 * Creates chains of folders and writes whole files through a temporary file that is renamed over
 * the target. The local writeFile creates tmp afresh, writes it fully and syncs it.
 * writeThroughTemp then renames tmp into place and removes it on any failure. makeFolders recurses
 * from the deepest missing parent downward.
 */
#include "device/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace device {

namespace {

util::Error sysError(const char* op, const std::string& path, int err) {
  return util::Errorf("{} {}: {}", op, path, std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

util::Status writeFile(const std::string& path, std::span<const unsigned char> data) {
  ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return util::Fail(sysError("open", path, errno));
  // open's mode is masked by the umask, so the mode is set again explicitly.
  if (::fchmod(fd.get(), 0644) != 0) return util::Fail(sysError("chmod", path, errno));  // whatever the umask
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(sysError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename makes path name it.
  if (::fsync(fd.get()) != 0) return util::Fail(sysError("sync", path, errno));
  // Releasing keeps the destructor from closing a second time, and a failed close is reported.
  if (::close(fd.release()) != 0) return util::Fail(sysError("close", path, errno));
  return {};
}

}  // namespace

util::Status makeFolders(const std::string& path) {
  std::filesystem::path p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    // An existing entry that is not a directory is reported as ENOTDIR.
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(sysError("mkdir", path, ENOTDIR));
  }
  // The comparison ends the recursion at the root, whose parent is itself, for example "/".
  if (p.has_parent_path() && p.parent_path() != p) TRY(makeFolders(p.parent_path().string()));
  // EEXIST is tolerated, so a folder created in between counts as success.
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return util::Fail(sysError("mkdir", path, errno));
  return {};
}

util::Status writeThroughTemp(const std::string& path, const std::string& tmp, std::span<const unsigned char> data) {
  if (auto st = writeFile(tmp, data); !st) {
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

}  // namespace device
