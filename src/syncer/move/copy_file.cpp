// Copying one file of a library move, each chunk told to a progress writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/walk_step.h"
#include "syncer/move/move.h"

namespace syncer {

util::Status copyFile(const platform::Folder& fromDir, std::string_view from, const platform::Folder& toDir,
                      std::string_view to, const ProgressWriter& progress, std::optional<struct stat>* made) {
  const std::string fromName(from), toName(to);
  const std::string fromPath = fromDir.PathOf(from), toPath = toDir.PathOf(to);
  // Non-blocking and never through a link: a pipe or link swapped in for the file after the walk
  // saw it must neither hang the move nor lead it out of the library.
  platform::Fd src(::openat(fromDir.fd.Get(), fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (src.Get() < 0) return util::Fail(platform::SysError("open", fromPath, errno));
  struct stat st {};
  if (::fstat(src.Get(), &st) != 0) return util::Fail(platform::SysError("stat", fromPath, errno));
  // The owner first: another account's file would become the user's, whatever its size, and
  // another account's pipe or device swapped in for a file after the walk saw it is its own to
  // leave behind, not a failure of the copy.
  TRY(platform::RequireOwn(st, "", fromPath));
  if (!S_ISREG(st.st_mode)) return util::Fail(util::Errorf("open {}: not a regular file", fromPath));

  // Only a new file: whatever was planted at the name, a link included, fails the copy instead of
  // redirecting or being overwritten. Made with the source's permission bits, which the umask may
  // narrow but never widen, so a private file is never readable by others, not even for a moment.
  const mode_t mode = st.st_mode & 0777;
  platform::Fd dst(
      ::openat(toDir.fd.Get(), toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (dst.Get() < 0) return util::Fail(platform::SysError("open", toPath, errno));
  if (made != nullptr) {
    struct stat madeSt {};
    if (::fstat(dst.Get(), &madeSt) != 0) return util::Fail(platform::SysError("stat", toPath, errno));
    *made = madeSt;
  }
  // Then exactly the source's bits, whatever the umask took away. Best-effort: a volume that keeps
  // no such bits (vfat) refuses, and the narrower mode stays.
  (void)::fchmod(dst.Get(), mode);

  util::Status copied;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(src.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = util::Fail(platform::SysError("read", fromPath, errno));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    copied =
        platform::WriteAll(dst.Get(), toPath, {reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()});
    if (!copied) break;
    if (progress) progress(chunk);
  }
  int closeErr = dst.Close() != 0 ? errno : 0;
  if (!copied) return copied;
  if (closeErr != 0) return util::Fail(platform::SysError("close", toPath, closeErr));
  return {};
}

}  // namespace syncer
