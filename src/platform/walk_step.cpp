/*
 * Each helper works on an open folder descriptor and a single name, so no path is resolved twice:
 * OpenChildFolder opens without following links and lets LinkNamed turn a link's error into ELOOP,
 * and RequireOwn compares the owner uid from fstat with the effective uid, building its message in
 * the stat overload.
 */
#include "platform/walk_step.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::expected<Fd, int> OpenChildFolder(int at, const std::string& name) {
  Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() >= 0) return fd;
  // errno is read as an argument, before the fstatat inside LinkNamed can overwrite it.
  return std::unexpected(LinkNamed(at, name, errno));
}

int LinkNamed(int at, const std::string& name, int err) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

bool IsOwn(const struct stat& st) { return st.st_uid == ::geteuid(); }

util::Status RequireOwn(int fd, std::string_view op, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::Fail(SysError("stat", path, errno));
  return RequireOwn(st, op, path);
}

util::Status RequireOwn(const struct stat& st, std::string_view op, std::string_view path) {
  if (IsOwn(st)) return {};
  const char* what = S_ISDIR(st.st_mode) ? "folder" : "file";
  std::string subject = op.empty() ? std::string(path) : fmt::format("{} {}", op, path);
  return util::Fail(util::Error::Wrapped(
      fmt::format("{}: the {} belongs to another account (uid {})", subject, what, st.st_uid), ErrForeignOwner));
}

}  // namespace platform
