#include "platform/beneath.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/walk_step.h"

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

// The folder `name` in the folder at, opened through no link, made first when missing.
std::expected<Fd, int> makeFolderAt(int at, const std::string& name, mode_t mode) {
  if (auto fd = OpenChildFolder(at, name); fd || fd.error() != ENOENT) return fd;
  // Another maker may come first; whatever stands there then is opened or refused below.
  if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
  return OpenChildFolder(at, name);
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
    auto next = OpenChildFolder(dir->Get(), std::string(elements[i]));
    if (!next) return failed(next.error());
    dir.emplace(std::move(*next));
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
  auto refused = [](util::Error why) { return util::Fail(util::Error::Wrapped(why.Message(), ErrRefusedFolder)); };
  std::optional<Folder> at;
  at.emplace(Folder{Fd(::openat(base.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), base.path});
  if (at->fd.Get() < 0) return util::Fail(SysError("open", base.path, errno));
  for (auto element : elementsOf(relative)) {
    const std::string name(element);
    std::string path = at->PathOf(name);
    // A ".." would leave base; the kernel would cut a name at a NUL byte and make another folder.
    const int unusable = element == ".." ? EACCES : name.find('\0') != std::string::npos ? EINVAL : 0;
    auto fd = unusable != 0 ? std::unexpected(unusable) : makeFolderAt(at->fd.Get(), name, mode);
    if (!fd) {
      const int err = fd.error();
      util::Error failed = SysError("mkdir", path, err);
      if (element == ".." || err == EINVAL || err == ELOOP || err == ENOTDIR) return refused(std::move(failed));
      return util::Fail(std::move(failed));
    }
    Folder next{std::move(*fd), std::move(path)};
    if (auto own = RequireOwn(next.fd.Get(), "mkdir", next.path); !own) {
      if (own.error().Is(ErrForeignOwner)) return refused(std::move(own).error());
      return util::Fail(std::move(own).error());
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
