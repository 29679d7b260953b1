#include "platform/beneath.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace platform {

namespace {

std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    if (!element.empty() && element != ".") out.push_back(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The error of a folder that could not be opened through no link: a link there is named as one,
// whatever open(2) said (ENOTDIR for a link to a folder).
int refusedFolder(int at, const std::string& name, int err) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

// The folder `name` in the folder at, opened through no link, made first when missing.
int makeFolderAt(int at, const std::string& name, mode_t mode, int& err) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(at, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    // Another maker may come first; whatever stands there then is opened or refused below.
    if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) {
      err = errno;
      return -1;
    }
    fd = ::openat(at, name.c_str(), kFlags);
  }
  if (fd < 0) err = refusedFolder(at, name, errno);
  return fd;
}

}  // namespace

util::Result<Fd> OpenBeneath(const std::string& root, std::string_view relative, int flags) {
  const std::string named = root + "/" + std::string(relative);
  auto failed = [&](int err) { return util::Fail(SysError("open", named, err)); };
  // The kernel would cut a name at a NUL byte and open something else.
  if (root.find('\0') != std::string::npos || relative.find('\0') != std::string_view::npos) return failed(EINVAL);
  std::vector<std::string_view> elements = elementsOf(relative);
  for (auto e : elements) {
    if (e == "..") return failed(EACCES);
  }

  if (elements.empty()) {
    Fd whole(::open(root.c_str(), flags | O_CLOEXEC));
    if (whole.Get() < 0) return failed(errno);
    return whole;
  }
  std::optional<Fd> dir;
  dir.emplace(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir->Get() < 0) return failed(errno);
  for (size_t i = 0; i + 1 < elements.size(); i++) {
    std::string name(elements[i]);
    int next = ::openat(dir->Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return failed(errno);
    dir.emplace(next);
  }
  std::string last(elements.back());
  Fd file(::openat(dir->Get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (file.Get() < 0) return failed(errno);
  return file;
}

util::Result<Folder> OpenFolder(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return util::Fail(SysError("open", path, errno));
  return Folder{std::move(fd), path};
}

util::Result<Folder> MakeFoldersAt(const Folder& base, std::string_view relative, mode_t mode) {
  std::optional<Folder> at;
  at.emplace(Folder{Fd(::openat(base.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), base.path});
  if (at->fd.Get() < 0) return util::Fail(SysError("open", base.path, errno));
  const uid_t self = ::geteuid();
  for (auto element : elementsOf(relative)) {
    const std::string name(element);
    std::string path = at->PathOf(name);
    int err = 0;
    int fd = -1;
    if (element == "..") {
      err = EACCES;
    } else if (name.find('\0') != std::string::npos) {
      err = EINVAL;  // the kernel would cut the name there and make another folder
    } else {
      fd = makeFolderAt(at->fd.Get(), name, mode, err);
    }
    if (fd < 0) {
      util::Error failed = SysError("mkdir", path, err);
      if (element == ".." || err == EINVAL || err == ELOOP || err == ENOTDIR) {
        return util::Fail(util::Error::Wrapped(failed.Message(), ErrRefusedFolder));
      }
      return util::Fail(std::move(failed));
    }
    Folder next{Fd(fd), std::move(path)};
    // Looked at on the folder opened, so it is the one used whatever stands at its name later.
    struct stat st {};
    if (::fstat(next.fd.Get(), &st) != 0) return util::Fail(SysError("stat", next.path, errno));
    if (st.st_uid != self) {
      return util::Fail(util::Error::Wrapped(
          fmt::format("mkdir {}: the folder belongs to another account (uid {})", next.path, st.st_uid),
          ErrRefusedFolder));
    }
    at.emplace(std::move(next));
  }
  return std::move(*at);
}

util::Result<Folder> MakeFoldersBeneath(const std::string& root, std::string_view relative, mode_t mode) {
  TRY(MakeFolders(root, mode));
  Folder base = TRY(OpenFolder(root));
  return MakeFoldersAt(base, relative, mode);
}

util::Result<std::string> ReadFileBeneath(const std::string& root, std::string_view relative, size_t limit) {
  Fd fd = TRY(OpenBeneath(root, relative, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  return ReadOpenFile(fd, root + "/" + std::string(relative), limit);
}

int64_t RegularFileSizeBeneath(const std::string& root, std::string_view relative) {
  const size_t slash = relative.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return -1;
  auto dir = OpenBeneath(root, folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return -1;
  struct stat st {};
  if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace platform
