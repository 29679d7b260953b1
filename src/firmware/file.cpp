#include "firmware/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace firmware {

namespace {

util::Error sysError(const char* op, const std::string& path, int err) {
  return util::Errorf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

util::Result<File> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return util::Fail(sysError("open", path, errno));
  return File(fd, path);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<File::Info> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return util::Fail(sysError("stat", path_, errno));
  return Info{static_cast<int64_t>(st.st_size), S_ISREG(st.st_mode)};
}

util::Result<size_t> File::ReadFull(std::span<unsigned char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(sysError("read", path_, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

util::Result<std::vector<unsigned char>> File::ReadAtMost(size_t limit) {
  std::vector<unsigned char> out;
  constexpr size_t chunk = 1 << 16;
  while (out.size() < limit) {
    size_t at = out.size();
    size_t want = std::min(chunk, limit - at);
    out.resize(at + want);
    auto n = ReadFull(std::span(out).subspan(at, want));
    if (!n) return util::Fail(n.error());
    out.resize(at + *n);
    if (*n < want) break;  // end of file
  }
  return out;
}

}  // namespace firmware
