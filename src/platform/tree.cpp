#include "platform/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/list_folder.h"

namespace platform {

namespace {

void keepFirst(std::optional<util::Error>& first, util::Error err) {
  if (!first) first = std::move(err);
}

void removeTree(const std::string& path, std::optional<util::Error>& first) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) keepFirst(first, SysError("remove", path, errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) keepFirst(first, SysError("remove", path, errno));
    return;
  }
  auto entries = ListFolder(path, AtLink::Refuse);
  if (!entries) {
    keepFirst(first, std::move(entries).error());
  } else {
    for (const auto& entry : *entries) removeTree(path + "/" + entry.name, first);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) keepFirst(first, SysError("remove", path, errno));
}

}  // namespace

util::Status RemoveTree(const std::string& path) {
  std::optional<util::Error> first;
  removeTree(path, first);
  if (first) return util::Fail(std::move(*first));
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
