#include "platform/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace platform {

util::Error SysError(std::string_view op, std::string_view path, int err) {
  auto message = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return util::Error::Wrapped(std::move(message), ErrNotExist);
  return util::Error::New(std::move(message));
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::Release() { return std::exchange(fd_, -1); }

int Fd::Close() { return ::close(Release()); }

std::string Folder::PathOf(std::string_view name) const {
  if (path.empty() || path.back() == '/') return path + std::string(name);
  return path + "/" + std::string(name);
}

util::Status WriteAll(int fd, std::string_view path, std::span<const unsigned char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(SysError("write", path, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace platform
