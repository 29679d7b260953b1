#include "platform/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/fd.h"
#include "platform/list_folder.h"
#include "platform/walk_step.h"

namespace platform {

namespace {

// Walks a tree by open folders: each folder is entered only through openat with no link
// followed, from the open folder that holds it, its entries listed from its own descriptor and
// removed relative to it. No path is ever resolved again, so a folder swapped for a link at any
// moment leads nowhere.
class Removal {
 public:
  Removal(std::string path, const ListedHook& listed) : path_(std::move(path)), listed_(listed) {}

  // Removes the entry `name` of the open folder `at`, which path_ names; `folder` is what the
  // listing said it was.
  void Entry(int at, const std::string& name, bool folder, size_t depth) {
    if (!folder) {
      if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return;
      // It became a folder since the listing: entered below, through no link.
      if (errno != EISDIR) return keep("remove", errno);
    }
    if (depth >= kMaxTreeDepth) {
      keep("open", ENAMETOOLONG);
    } else if (auto fd = OpenChildFolder(at, name)) {
      empty(Folder{std::move(*fd), path_}, depth);
    } else {
      const int err = fd.error();
      if (err == ENOENT) return;
      // A link, or anything else that is no folder, goes as it is and is never entered; also a
      // folder swapped for a link since the listing.
      if (err == ELOOP || err == ENOTDIR) {
        if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) keep("remove", errno);
        return;
      }
      keep("open", err);
    }
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    // Swapped for a link once entered: the link goes; the folder stays where it was moved to.
    if (errno == ENOTDIR && (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT)) return;
    keep("remove", errno);
  }

  util::Status Result() && {
    if (first_) return util::Fail(std::move(*first_));
    return {};
  }

 private:
  // Removes everything in the open folder dir.
  void empty(const Folder& dir, size_t depth) {
    auto entries = ListFolder(dir);
    if (!entries) return keep(std::move(entries).error());
    if (listed_) listed_(path_);
    const size_t length = path_.size();
    for (const auto& e : *entries) {
      path_ += '/';
      path_ += e.name;
      Entry(dir.fd.Get(), e.name, e.folder, depth + 1);
      path_.resize(length);
    }
  }

  // The walk goes on past what it cannot remove; the first error is its result.
  void keep(const char* op, int err) {
    if (!first_) first_ = SysError(op, path_, err);
  }
  void keep(util::Error err) {
    if (!first_) first_ = std::move(err);
  }

  std::string path_;  // of the entry in hand
  const ListedHook& listed_;
  std::optional<util::Error> first_;
};

bool oneElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

util::Status RemoveTreeAt(const Folder& dir, std::string_view name, const ListedHook& listed) {
  const std::string path = dir.PathOf(name);
  if (!oneElement(name)) return util::Fail(SysError("remove", path, EINVAL));
  Removal removal(path, listed);
  removal.Entry(dir.fd.Get(), std::string(name), true, 0);
  return std::move(removal).Result();
}

util::Status RemoveTree(const std::string& path, const ListedHook& listed) {
  std::string whole = path;
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  const size_t slash = whole.rfind('/');
  const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (!oneElement(name)) return util::Fail(SysError("remove", path, EINVAL));
  // The folders above the tree are the caller's to name, links and all.
  const std::string above = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  Fd at(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.Get() < 0) {
    if (errno == ENOENT) return {};
    return util::Fail(SysError("remove", whole, errno));
  }
  Removal removal(whole, listed);
  removal.Entry(at.Get(), name, true, 0);
  return std::move(removal).Result();
}

util::Status SyncVolume(const std::string& path) {
  // Non-blocking: a pipe planted at path must not hang the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return util::Fail(SysError("open", path, errno));
  if (::syncfs(fd.Get()) != 0) return util::Fail(SysError("sync", path, errno));
  return {};
}

}  // namespace platform
