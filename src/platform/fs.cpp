#include "platform/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform {

namespace {

std::string folderOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path().string() : ".";
}

util::Status fill(Fd fd, const std::string& path, std::span<const unsigned char> data) {
  TRY(WriteAll(fd.Get(), path, data));
  if (::fsync(fd.Get()) != 0) return util::Fail(SysError("sync", path, errno));
  if (fd.Close() != 0) return util::Fail(SysError("close", path, errno));
  return {};
}

// Through a fresh temporary in tmpDir named prefix + a random number.
util::Status replaceThrough(const std::string& path, const std::string& tmpDir, const std::string& prefix,
                            std::span<const unsigned char> data, mode_t mode) {
  auto tmp = TRY(CreateTemp(tmpDir, prefix, mode));
  const std::string name = tmp.path;
  if (auto st = fill(std::move(tmp.fd), name, data); !st) {
    ::unlink(name.c_str());
    return st;
  }
  if (auto renamed = Rename(name, path); !renamed) {
    ::unlink(name.c_str());
    return renamed;
  }
  return SyncFolder(folderOf(path));
}

// A fresh file prefix + a random number in the folder at (AT_FDCWD: dir is a path), named in
// messages as in dir.
util::Result<TempFile> createTempIn(int at, const std::string& dir, const std::string& prefix, mode_t mode) {
  // Random names keep concurrent writers of one target apart; a clash only costs another try.
  constexpr int kTries = 10000;
  for (int i = 0; i < kTries; i++) {
    uint64_t r = 0;
    if (::getentropy(&r, sizeof r) != 0) return util::Fail(SysError("getentropy", dir, errno));
    std::string name = prefix + std::to_string(r);
    std::string path = (dir.ends_with('/') ? dir : dir + "/") + name;
    const char* opened = at == AT_FDCWD ? path.c_str() : name.c_str();
    Fd fd(::openat(at, opened, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Get() < 0) {
      if (errno == EEXIST) continue;
      return util::Fail(SysError("open", path, errno));
    }
    if (::fchmod(fd.Get(), mode) != 0) {
      int err = errno;
      ::unlinkat(at, opened, 0);
      return util::Fail(SysError("chmod", path, err));
    }
    return TempFile{std::move(fd), std::move(path), std::move(name)};
  }
  return util::Fail(util::Errorf("create temporary file {}/{}*: every name tried exists", dir, prefix));
}

}  // namespace

util::Status MakeFolders(const std::string& path, mode_t mode) {
  std::filesystem::path p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(SysError("mkdir", path, ENOTDIR));
  }
  if (p.has_parent_path() && p.parent_path() != p) TRY(MakeFolders(p.parent_path().string(), mode));
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return util::Fail(SysError("mkdir", path, errno));
  return {};
}

util::Status ReplaceFile(const std::string& path, std::span<const unsigned char> data, mode_t mode) {
  std::filesystem::path p(path);
  return replaceThrough(path, folderOf(p), "." + p.filename().string() + ".tmp.", data, mode);
}

util::Status ReplaceFile(const std::string& path, const std::string& tmp, std::span<const unsigned char> data,
                         mode_t mode) {
  // A file or link at exactly `tmp` was left by a writer that used that one name; nothing
  // writes there any more, so it goes. A folder there stays and is no obstacle.
  ::unlink(tmp.c_str());
  std::filesystem::path t(tmp);
  return replaceThrough(path, folderOf(t), t.filename().string() + ".", data, mode);
}

util::Status ReplaceFileAt(const Folder& dir, std::string_view name, std::span<const unsigned char> data,
                           mode_t mode) {
  auto tmp = TRY(CreateTempAt(dir, "." + std::string(name) + ".tmp.", mode));
  auto st = fill(std::move(tmp.fd), tmp.path, data);
  if (st) st = RenameAt(dir, tmp.name, dir, name);
  if (!st) {
    ::unlinkat(dir.fd.Get(), tmp.name.c_str(), 0);
    return st;
  }
  return SyncFolder(dir);
}

util::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return util::Fail(SysError("rename", from + " " + to, errno));
  return {};
}

int64_t RegularFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

util::Result<std::string> ReadFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) return util::Fail(SysError("open", path, errno));
  return ReadOpenFile(fd, path, limit);
}

util::Result<std::string> ReadOpenFile(const Fd& fd, const std::string& path, size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) return util::Fail(SysError("read", path, EFBIG));
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    // One byte past the limit is enough to know the file is longer; a file that grows while it is
    // read, or a device that never ends, is stopped there.
    size_t want = std::min(sizeof buf, limit - out.size() + 1);
    ssize_t n = ::read(fd.Get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(SysError("read", path, errno));
    if (n == 0) return out;
    if (static_cast<size_t>(n) > limit - out.size()) return util::Fail(SysError("read", path, EFBIG));
    out.append(buf, static_cast<size_t>(n));
  }
}

util::Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix, mode_t mode) {
  return createTempIn(AT_FDCWD, dir.empty() ? std::string(".") : dir, prefix, mode);
}

util::Result<TempFile> CreateTempAt(const Folder& dir, const std::string& prefix, mode_t mode) {
  return createTempIn(dir.fd.Get(), dir.path, prefix, mode);
}

util::Status RenameAt(const Folder& fromDir, std::string_view from, const Folder& toDir, std::string_view to) {
  const std::string fromName(from), toName(to);
  if (::renameat(fromDir.fd.Get(), fromName.c_str(), toDir.fd.Get(), toName.c_str()) != 0) {
    return util::Fail(SysError("rename", fromDir.PathOf(from) + " " + toDir.PathOf(to), errno));
  }
  return {};
}

util::Status SyncFolder(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return util::Fail(SysError("open", path, errno));
  return SyncFolder(Folder{std::move(fd), path});
}

util::Status SyncFolder(const Folder& dir) {
  if (::fsync(dir.fd.Get()) != 0) return util::Fail(SysError("sync", dir.path, errno));
  return {};
}

}  // namespace platform
