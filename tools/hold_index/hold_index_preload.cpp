// Loaded in front of the C library into a program under test (LD_PRELOAD): an open of a file
// named index.json for reading waits while the file named by OVELIO_TEST_HOLD_INDEX exists, so
// a test can keep a library's index read going for as long as it looks at what the program does
// meanwhile. While a read waits, the file "<hold>.held" exists; the test waits for it and ends
// the wait by removing the hold file. Writes of the index pass at once.
#undef _FORTIFY_SOURCE  // the checked inline open wrappers would clash with these definitions
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using openFn = int (*)(const char*, int, ...);
using openatFn = int (*)(int, const char*, int, ...);

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool isIndexRead(const char* path, int flags) {
  if (path == nullptr || (flags & O_ACCMODE) != O_RDONLY || takesMode(flags)) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash ? slash + 1 : path, "index.json") == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void holdWhileAsked(const char* path, int flags) {
  const char* hold = std::getenv("OVELIO_TEST_HOLD_INDEX");
  if (hold == nullptr || *hold == '\0' || !isIndexRead(path, flags) || !exists(hold)) return;
  static const auto realOpen = next<openFn>("open");
  const std::string marker = std::string(hold) + ".held";
  int fd = realOpen(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string line = std::string(path) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
      // The marker's existence is what the test waits for; its text only helps a reader.
    }
    ::close(fd);
  }
  // The release is the hold file's removal, made by another process: nothing to wait on but
  // the file itself.
  const timespec pause{0, 10 * 1000 * 1000};
  while (exists(hold)) ::nanosleep(&pause, nullptr);
  ::unlink(marker.c_str());
}

int modeOf(int flags, va_list args) { return takesMode(flags) ? va_arg(args, int) : 0; }

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = modeOf(flags, args);
  va_end(args);
  holdWhileAsked(path, flags);
  static const auto real = next<openFn>("open");
  return real(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = modeOf(flags, args);
  va_end(args);
  holdWhileAsked(path, flags);
  static const auto real = next<openFn>("open64");
  return real(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = modeOf(flags, args);
  va_end(args);
  holdWhileAsked(path, flags);
  static const auto real = next<openatFn>("openat");
  return real(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = modeOf(flags, args);
  va_end(args);
  holdWhileAsked(path, flags);
  static const auto real = next<openatFn>("openat64");
  return real(dir, path, flags, mode);
}
