#include "platform/tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/fd.h"
#include "platform/list_folder.h"
#include "platform/walk_step.h"

namespace platform {

namespace {

struct hookSlot {
  std::mutex mu;
  std::shared_ptr<const ListedHook> hook;
};

hookSlot& listedSlot() {
  static hookSlot slot;
  return slot;
}

std::shared_ptr<const ListedHook> listedHook() {
  hookSlot& slot = listedSlot();
  std::lock_guard lock(slot.mu);
  return slot.hook;
}

// Walks a tree by open folders: each folder is entered only through openat with no link
// followed, from the open folder that holds it, its entries listed from its own descriptor and
// removed relative to it. No path is ever resolved again, so a folder swapped for a link at any
// moment leads nowhere.
class Removal {
 public:
  Removal(const std::string& top, TakeEntry take)
      : top_(top), path_(top), take_(std::move(take)), listed_(listedHook()) {}

  // Removes the entry `name` of the open folder `at`, which path_ names; `folder` is what the
  // listing said it was. False when something in it stays because take declined it.
  bool Entry(int at, const std::string& name, bool folder, size_t depth) {
    if (take_) {
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) keep("stat", errno);
        return true;
      }
      if (!take_(name, st)) return false;
      folder = S_ISDIR(st.st_mode);
    }
    if (!folder) {
      if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return true;
      // It became a folder since the listing: entered below, through no link.
      if (errno != EISDIR) {
        keep("remove", errno);
        return true;
      }
    }
    if (depth >= kMaxTreeDepth) {
      keep(TooDeep("remove", top_));
    } else if (auto fd = OpenChildFolder(at, name)) {
      if (take_) {
        // The folder opened may not be the one looked at.
        struct stat st {};
        if (::fstat(fd->Get(), &st) != 0) {
          keep("stat", errno);
          return true;
        }
        if (!take_(name, st)) return false;
      }
      if (!Empty(Folder{std::move(*fd), path_}, depth)) return false;
    } else {
      const int err = fd.error();
      if (err == ENOENT) return true;
      // A link, or anything else that is no folder, goes as it is and is never entered; also a
      // folder swapped for a link since the listing.
      if (err == ELOOP || err == ENOTDIR) {
        if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) keep("remove", errno);
        return true;
      }
      keep("open", err);
    }
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    // Swapped for a link once entered: the link goes; the folder stays where it was moved to.
    if (errno == ENOTDIR && (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT)) return true;
    keep("remove", errno);
    return true;
  }

  // Removes everything in the open folder dir, which path_ names; false when something stays
  // because take declined it.
  bool Empty(const Folder& dir, size_t depth) {
    auto entries = ListFolder(dir);
    if (!entries) {
      keep(std::move(entries).error());
      return true;
    }
    if (listed_ && *listed_) (*listed_)(path_);
    bool whole = true;
    const size_t length = path_.size();
    for (const auto& e : *entries) {
      path_ += '/';
      path_ += e.name;
      whole = Entry(dir.fd.Get(), e.name, e.folder, depth + 1) && whole;
      path_.resize(length);
    }
    return whole;
  }

  util::Status Result() && {
    if (first_) return util::Fail(std::move(*first_));
    return {};
  }

 private:
  // The walk goes on past what it cannot remove; the first error is its result.
  void keep(const char* op, int err) {
    if (!first_) first_ = SysError(op, path_, err);
  }
  void keep(util::Error err) {
    if (!first_) first_ = std::move(err);
  }

  const std::string top_;  // where the walk began, for messages that must stay short
  std::string path_;       // of the entry in hand
  const TakeEntry take_;
  const std::shared_ptr<const ListedHook> listed_;
  std::optional<util::Error> first_;
};

bool oneElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

void SetListedHook(ListedHook hook) {
  hookSlot& slot = listedSlot();
  std::lock_guard lock(slot.mu);
  slot.hook = hook ? std::make_shared<const ListedHook>(std::move(hook)) : nullptr;
}

util::Error TooDeep(std::string_view op, std::string_view top) {
  return util::Errorf("{} {}: more than {} folders deep", op, top, kMaxTreeDepth);
}

util::Status RemoveTreeAt(const Folder& dir, std::string_view name) {
  const std::string path = dir.PathOf(name);
  if (!oneElement(name)) return util::Fail(SysError("remove", path, EINVAL));
  Removal removal(path, {});
  removal.Entry(dir.fd.Get(), std::string(name), true, 0);
  return std::move(removal).Result();
}

util::Status RemoveTree(const std::string& path) {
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
  Removal removal(whole, {});
  removal.Entry(at.Get(), name, true, 0);
  return std::move(removal).Result();
}

util::Status EmptyFolder(const Folder& dir, const TakeEntry& take) {
  Removal removal(dir.path, take);
  (void)removal.Empty(dir, 0);  // what take declined stays by the caller's choice
  return std::move(removal).Result();
}

util::Status RemoveEmptiedFolder(const Folder& parent, std::string_view name, const Folder& held) {
  const std::string path = parent.PathOf(name);
  if (!oneElement(name)) return util::Fail(SysError("remove", path, EINVAL));
  const std::string entry(name);
  struct stat mine {};
  if (::fstat(held.fd.Get(), &mine) != 0) return util::Fail(SysError("stat", held.path, errno));
  auto same = [&](const struct stat& st) { return st.st_dev == mine.st_dev && st.st_ino == mine.st_ino; };
  struct stat there {};
  if (::fstatat(parent.fd.Get(), entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return util::Fail(SysError("stat", path, errno));
  }
  int flags = -1;
  if (S_ISDIR(there.st_mode) && same(there)) {
    flags = AT_REMOVEDIR;  // fails on a folder that is not empty, whichever stands there by then
  } else if (S_ISLNK(there.st_mode)) {
    struct stat target {};
    if (::fstatat(parent.fd.Get(), entry.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode) && same(target)) flags = 0;
  }
  if (flags < 0) {
    return util::Fail(util::Error::Wrapped(fmt::format("remove {}: {}", path, ErrReplacedFolder.text), ErrReplacedFolder));
  }
  if (::unlinkat(parent.fd.Get(), entry.c_str(), flags) != 0 && errno != ENOENT) {
    return util::Fail(SysError("remove", path, errno));
  }
  return {};
}

util::Status SyncVolume(const std::string& path) {
  // Non-blocking: a pipe planted at path must not hang the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return util::Fail(SysError("open", path, errno));
  if (::syncfs(fd.Get()) != 0) return util::Fail(SysError("sync", path, errno));
  return {};
}

}  // namespace platform
