// Whether a library may move to a folder: decided on the caller's thread before any job starts.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd.h"
#include "syncer/move.h"
#include "util/path.h"

namespace syncer {

util::Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return util::CleanPath(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return util::Fail(platform::SysError("getcwd", path, errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return util::CleanPath(cwd + "/" + path);
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool within(std::string_view path, std::string_view root) {
  const std::string p = util::CleanPath(path);
  const std::string r = util::CleanPath(root);
  const bool absP = p.front() == '/';
  const bool absR = r.front() == '/';
  // No lexical way leads from one kind to the other.
  if (absP != absR) return false;
  if (p == r) return true;
  if (r == ".") return p != ".." && !startsWith(p, "../");
  if (r == "/") return true;
  return startsWith(p, r + "/");
}

util::Result<bool> isEmptyDir(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return true;
    return util::Fail(platform::SysError("open", path, errno));
  }
  DIR* dir = ::fdopendir(fd.Get());
  if (dir == nullptr) return util::Fail(platform::SysError("open", path, errno));
  (void)fd.Release();  // owned by dir now
  bool empty = true;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    // The Finder leaves ".DS_Store" in every folder it has shown; it holds nothing of the user's.
    if (name == "." || name == ".." || name == ".DS_Store") continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  if (err != 0) return util::Fail(platform::SysError("read", path, err));
  return empty;
}

util::Status CheckMoveTarget(const std::string& from, const std::string& to) {
  const std::string oldDir = TRY(absolutePath(from));
  const std::string newDir = TRY(absolutePath(to));
  if (oldDir == newDir) return util::Fail(ErrSameFolder);
  if (within(newDir, oldDir) || within(oldDir, newDir)) return util::Fail(ErrNested);
  if (!TRY(isEmptyDir(newDir))) return util::Fail(ErrNotEmpty);
  return {};
}

}  // namespace syncer
