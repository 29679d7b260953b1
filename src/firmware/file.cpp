/*
 * Wraps one read-only descriptor per File. Open and Reopen each give the File a descriptor of its
 * own. Stat reports the size and whether it is a regular file. ReadFull and ReadAtMost read on
 * from the current offset, with ReadAtMost growing its vector one 64 KiB chunk at a time through
 * ReadFull. Every failure carries the operation, the path and errno.
 */
#include "firmware/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>

namespace firmware {

util::Result<File> File::Open(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer or on a terminal, and the flag
  // stays set for the reads that follow.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return util::Fail(platform::SysError("open", path, errno));
  return File(fd, path);
}

util::Result<File> File::Reopen(int fd, const std::string& path) {
  // F_DUPFD_CLOEXEC gives a new descriptor, closed on exec, that this File owns. The caller's fd
  // stays the caller's to close.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return util::Fail(platform::SysError("dup", path, errno));
  File f(own, path);
  // The copy shares the offset of every other reader or writer of it, which may stand anywhere. A
  // pipe has none: the checks find it is no file.
  if (::lseek(own, 0, SEEK_SET) != 0 && errno != ESPIPE) return util::Fail(platform::SysError("seek", path, errno));
  return f;
}

util::Result<File::Info> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return util::Fail(platform::SysError("stat", path_, errno));
  return Info{static_cast<int64_t>(st.st_size), S_ISREG(st.st_mode)};
}

util::Result<size_t> File::ReadFull(std::span<unsigned char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd_.Get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(platform::SysError("read", path_, errno));
    // A zero-byte read is end of file, so got falls short of buf.size() only there.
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
    // A short chunk ends the loop without another read. A file whose length is an exact multiple
    // of 64 KiB ends with one extra zero-byte read instead.
    if (*n < want) break;  // end of file
  }
  return out;
}

}  // namespace firmware
