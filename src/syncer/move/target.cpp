// Whether a library may move to a folder: decided on the caller's thread before any job starts;
// the job judges the target's emptiness again on the folder it copies into.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/list_folder.h"
#include "syncer/move/move.h"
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

namespace {

// The Finder leaves ".DS_Store" in every folder it has shown; it holds nothing of the user's.
bool onlyFinderFiles(const std::vector<platform::FolderEntry>& entries) {
  return std::ranges::all_of(entries, [](const platform::FolderEntry& e) { return e.name == ".DS_Store"; });
}

}  // namespace

util::Result<bool> isEmptyDir(const std::string& path) {
  auto entries = platform::ListFolder(path, platform::AtLink::Follow);
  if (!entries) {
    if (entries.error().Is(platform::ErrNotExist)) return true;
    return util::Fail(std::move(entries).error());
  }
  return onlyFinderFiles(*entries);
}

util::Result<bool> isEmptyDir(const platform::Folder& dir) { return onlyFinderFiles(TRY(platform::ListFolder(dir))); }

util::Status CheckMoveTarget(const std::string& from, const std::string& to) {
  const std::string oldDir = TRY(absolutePath(from));
  const std::string newDir = TRY(absolutePath(to));
  if (oldDir == newDir) return util::Fail(ErrSameFolder);
  if (within(newDir, oldDir) || within(oldDir, newDir)) return util::Fail(ErrNested);
  if (!TRY(isEmptyDir(newDir))) return util::Fail(ErrNotEmpty);
  return {};
}

}  // namespace syncer
