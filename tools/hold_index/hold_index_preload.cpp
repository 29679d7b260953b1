// Loaded in front of the C library into a program under test (LD_PRELOAD): an open of a file
// named index.json for reading waits while the file named by OVELIO_TEST_HOLD_INDEX exists, so
// a test can keep a library's index read going for as long as it looks at what the program does
// meanwhile. While a read waits, the file "<hold>.held" exists; the test waits for it and ends
// the wait by removing the hold file. Writes of the index pass at once. Every read, held or not,
// adds its path as a line to "<hold>.reads", so a test can count them.
// Likewise any open, reading or writing, of a file named OVELIO_TEST_HOLD_OPEN_NAME waits while
// the file named by OVELIO_TEST_HOLD_OPEN exists: a test holds a job at a file it opens.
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
#include <string_view>

namespace {

using openFn = int (*)(const char*, int, ...);
using openatFn = int (*)(int, const char*, int, ...);

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

std::string_view baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool isIndexRead(const char* path, int flags) {
  if (path == nullptr || (flags & O_ACCMODE) != O_RDONLY || takesMode(flags)) return false;
  return baseName(path) == "index.json";
}

bool isNamedOpen(const char* path) {
  const char* name = std::getenv("OVELIO_TEST_HOLD_OPEN_NAME");
  return path != nullptr && name != nullptr && *name != '\0' && baseName(path) == name;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes the line to the file, made when missing; appended or in place of what it held.
void note(const std::string& file, const std::string& line, bool append) {
  static const auto realOpen = next<openFn>("open");
  int fd = realOpen(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return;
  if (::write(fd, line.data(), line.size()) < 0) {
    // The test counts the lines; one lost shows as a read too few, never as a hang.
  }
  ::close(fd);
}

// Waits while the file `hold` exists, with "<hold>.held" standing for the wait.
void holdWhile(const std::string& hold, const char* path) {
  if (!exists(hold)) return;
  const std::string marker = hold + ".held";
  // The marker's existence is what the test waits for; its text only helps a reader.
  note(marker, std::string(path) + "\n", false);
  // The release is the hold file's removal, made by another process: nothing to wait on but
  // the file itself.
  const timespec pause{0, 10 * 1000 * 1000};
  while (exists(hold)) ::nanosleep(&pause, nullptr);
  ::unlink(marker.c_str());
}

void holdWhileAsked(const char* path, int flags) {
  const char* index = std::getenv("OVELIO_TEST_HOLD_INDEX");
  if (index != nullptr && *index != '\0' && isIndexRead(path, flags)) {
    note(std::string(index) + ".reads", std::string(path) + "\n", true);
    holdWhile(index, path);
  }
  const char* named = std::getenv("OVELIO_TEST_HOLD_OPEN");
  if (named != nullptr && *named != '\0' && isNamedOpen(path)) holdWhile(named, path);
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
