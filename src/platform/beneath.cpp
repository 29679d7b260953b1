/*
 * Opens, reads, stats and makes files and folders below a root one path element at a time through
 * open descriptors, never following a link below the root and refusing what another account owns.
 * The root itself is opened by path and may be a link. Every refusal carries ErrRefusedFolder
 * through refused, so callers can treat such an entry as absent, and LogRefusal logs each distinct
 * refusal line once.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/walk_step.h"
#include "util/log.h"

namespace platform {

namespace {

// How many lines of LogRefusal are remembered, to be told once.
constexpr size_t kToldLines = 256;

// Splits on '/' and drops empty and "." elements, so "a//./b/" gives {"a", "b"}. A ".." is kept
// for callers to refuse. The views point into path, so the string must outlive the result.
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

// A refusal below the root: the same message, marked so that callers can tell it.
std::unexpected<util::Error> refused(const util::Error& why) {
  // Keeps the message and marks it with ErrRefusedFolder.
  return util::Fail(util::Error::Wrapped(why.Message(), ErrRefusedFolder));
}

// What was opened below the root is this account's own, else refused.
util::Status ownBelow(int fd, std::string_view op, const std::string& path) {
  auto own = RequireOwn(fd, op, path);
  // Only an owner that is another account's becomes a refusal; any other failure of RequireOwn is
  // returned as it is.
  if (!own && own.error().Is(ErrForeignOwner)) return refused(own.error());
  return own;
}

// The folder `name` in the folder at, opened through no link, made first when missing.
std::expected<Fd, int> makeFolderAt(int at, const std::string& name, mode_t mode) {
  // An opened folder, or any error but ENOENT, is returned without making anything.
  if (auto fd = OpenChildFolder(at, name); fd || fd.error() != ENOENT) return fd;
  // Another maker may come first; whatever stands there then is opened or refused below.
  if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
  return OpenChildFolder(at, name);
}

}  // namespace

util::Result<Fd> OpenBeneath(const std::string& root, std::string_view relative, int flags) {
  // Used only in error messages.
  const std::string named = root + "/" + std::string(relative);
  auto failed = [&](int err) {
    util::Error why = SysError("open", named, err);
    // ELOOP (a link met under O_NOFOLLOW), ENOTDIR (an element that is no folder) and EINVAL count
    // as refusals, not plain failures.
    if (err == ELOOP || err == ENOTDIR || err == EINVAL) return refused(why);
    return util::Fail(std::move(why));
  };
  // The kernel would cut a name at a NUL byte and open something else.
  if (root.find('\0') != std::string::npos || relative.find('\0') != std::string_view::npos) return failed(EINVAL);
  std::vector<std::string_view> elements = elementsOf(relative);
  for (auto e : elements) {
    // Refused with EACCES before anything is opened.
    if (e == "..") return refused(SysError("open", named, EACCES));
  }

  // An empty relative, or one of only slashes and ".", opens the root itself with the caller's
  // flags: links are followed there and no owner is checked.
  if (elements.empty()) {
    Fd whole(::open(root.c_str(), flags | O_CLOEXEC));
    if (whole.Get() < 0) return util::Fail(SysError("open", named, errno));
    return whole;
  }
  std::optional<Fd> dir;
  // Held in an optional so that each step's emplace closes the previous folder.
  dir.emplace(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir->Get() < 0) return util::Fail(SysError("open", named, errno));
  std::string path = root;  // of the element in hand
  // Every element but the last is opened as a folder and must be this account's.
  for (size_t i = 0; i + 1 < elements.size(); i++) {
    const std::string name(elements[i]);
    path += "/" + name;
    auto next = OpenChildFolder(dir->Get(), name);
    if (!next) return failed(next.error());
    TRY(ownBelow(next->Get(), "open", path));
    dir.emplace(std::move(*next));
  }
  const std::string last(elements.back());
  path += "/" + last;
  // The last element also refuses a link, and the file opened is checked for its owner next.
  Fd file(::openat(dir->Get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (file.Get() < 0) return failed(LinkNamed(dir->Get(), last, errno));
  TRY(ownBelow(file.Get(), "open", path));
  return file;
}

util::Result<Folder> OpenFolder(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return util::Fail(SysError("open", path, errno));
  return Folder{std::move(fd), path};
}

util::Result<Folder> MakeFoldersAt(const Folder& base, std::string_view relative, mode_t mode) {
  std::optional<Folder> at;
  // Reopens base through "." so the walk holds its own descriptor and base's is left untouched.
  at.emplace(Folder{Fd(::openat(base.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), base.path});
  if (at->fd.Get() < 0) return util::Fail(SysError("open", base.path, errno));
  for (auto element : elementsOf(relative)) {
    const std::string name(element);
    std::string path = at->PathOf(name);
    // A ".." would leave base; the kernel would cut a name at a NUL byte and make another folder.
    const int unusable = element == ".." ? EACCES : name.find('\0') != std::string::npos ? EINVAL : 0;
    // Unusable elements fail with their errno without any system call.
    auto fd = unusable != 0 ? std::unexpected(unusable) : makeFolderAt(at->fd.Get(), name, mode);
    if (!fd) {
      const int err = fd.error();
      util::Error failed = SysError("mkdir", path, err);
      if (element == ".." || err == EINVAL || err == ELOOP || err == ENOTDIR) return refused(failed);
      return util::Fail(std::move(failed));
    }
    Folder next{std::move(*fd), std::move(path)};
    TRY(ownBelow(next.fd.Get(), "mkdir", next.path));
    at.emplace(std::move(next));
  }
  // With an empty relative, the reopened base itself is returned.
  return std::move(*at);
}

util::Result<Folder> MakeFoldersBeneath(const std::string& root, std::string_view relative, mode_t mode) {
  // The root is made and opened by path; only the elements below it are made through descriptors.
  TRY(MakeFolders(root, mode));
  Folder base = TRY(OpenFolder(root));
  return MakeFoldersAt(base, relative, mode);
}

util::Result<std::string> ReadFileBeneath(const std::string& root, std::string_view relative, size_t limit) {
  const std::string path = root + "/" + std::string(relative);
  // O_NONBLOCK keeps the open from waiting on a pipe, and O_NOCTTY keeps a terminal from becoming
  // the controlling one; the fstat below then refuses anything that is not a regular file.
  Fd fd = TRY(OpenBeneath(root, relative, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return util::Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return refused(util::Errorf("read {}: not a regular file", path));
  return ReadOpenFile(fd, path, limit);
}

util::Result<int64_t> FileSizeBeneath(const std::string& root, std::string_view relative) {
  const std::string path = root + "/" + std::string(relative);
  const size_t slash = relative.rfind('/');
  // "a/b/c.json" gives folder "a/b" and name "c.json". "index.json" gives an empty folder, so
  // OpenBeneath opens the root itself.
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return refused(SysError("stat", path, EINVAL));
  Fd dir = TRY(OpenBeneath(root, folder, O_RDONLY | O_DIRECTORY));
  struct stat st {};
  // Not followed, so a link is seen as one and refused with ELOOP.
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return util::Fail(SysError("stat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return refused(SysError("stat", path, ELOOP));
  if (!S_ISREG(st.st_mode)) return refused(util::Errorf("stat {}: not a regular file", path));
  // Unlike ownBelow, any failure of the owner check is a refusal.
  if (auto own = RequireOwn(st, "stat", path); !own) return refused(own.error());
  return static_cast<int64_t>(st.st_size);
}

int64_t RegularFileSizeBeneath(const std::string& root, std::string_view relative) {
  // -1 for every failure, a missing file included.
  return FileSizeBeneath(root, relative).value_or(-1);
}

void LogRefusal(std::string_view what, const util::Error& err) {
  // Only refusals are logged; other errors are left to the caller.
  if (!err.Is(ErrRefusedFolder)) return;
  std::string line = fmt::format("{} is treated as absent: {}", what, err.Message());
  static std::mutex mu;
  static std::set<std::string, std::less<>> told;
  {
    std::lock_guard lock(mu);
    // Once 256 lines are remembered the set is emptied, so older lines may be logged again.
    if (told.size() >= kToldLines) told.clear();  // a bound on what is remembered, not on what is told
    // A line already logged returns here, and the logging itself happens outside the lock.
    if (!told.insert(line).second) return;
  }
  util::LogLine(line);
}

}  // namespace platform
