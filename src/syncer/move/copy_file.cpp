// Copying one file of a library move, each chunk told to a progress writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fd.h"
#include "syncer/move/move.h"

namespace syncer {

util::Status copyFile(const std::string& from, const std::string& to, const ProgressWriter& progress) {
  // Non-blocking and never through a link: a pipe or link swapped in for the file after the walk
  // saw it must neither hang the move nor lead it out of the library.
  platform::Fd src(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (src.Get() < 0) return util::Fail(platform::SysError("open", from, errno));
  struct stat st {};
  if (::fstat(src.Get(), &st) != 0) return util::Fail(platform::SysError("stat", from, errno));
  if (!S_ISREG(st.st_mode)) return util::Fail(util::Errorf("open {}: not a regular file", from));

  // A link planted at the target fails the copy instead of redirecting it.
  platform::Fd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (dst.Get() < 0) return util::Fail(platform::SysError("open", to, errno));

  util::Status copied;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(src.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = util::Fail(platform::SysError("read", from, errno));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    copied = platform::WriteAll(dst.Get(), to, {reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()});
    if (!copied) break;
    if (progress) progress(chunk);
  }
  int closeErr = dst.Close() != 0 ? errno : 0;
  if (!copied) return copied;
  if (closeErr != 0) return util::Fail(platform::SysError("close", to, closeErr));
  return {};
}

}  // namespace syncer
