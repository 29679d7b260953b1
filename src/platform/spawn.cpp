#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>

#include "platform/fd.h"
#include "platform/open_files.h"

namespace platform {

namespace {

#ifdef __APPLE__
constexpr const char* openerCommand = "open";
#else
constexpr const char* openerCommand = "xdg-open";
#endif

// Moves a descriptor above the standard three, so setting those up in the child cannot
// overwrite it.
Fd aboveStandard(Fd fd) {
  if (fd.Get() < 0 || fd.Get() > 2) return fd;
  Fd moved(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3));
  return moved;
}

// Everything below runs between fork and exec in a copy of a threaded process: nothing that
// allocates or takes a lock (glibc's execvp searches PATH in a stack buffer).
[[noreturn]] void failChild(int report, int err) {
  (void)!::write(report, &err, sizeof err);  // last-words: nothing more can be done
  ::_exit(127);
}

void markAllCloseOnExec(int highest) {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd <= highest; fd++) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void execProgram(char* const* argv, int devNull, int report, int highest) {
  (void)::setsid();  // a terminal's interrupt for us is not one for it
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);  // our blocked stop signals are not its
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::signal(sig, SIG_DFL);
  }
  for (int target = 0; target <= 2; target++) {
    if (::dup2(devNull, target) < 0) failChild(report, errno);
  }
  markAllCloseOnExec(highest);
  RestoreOpenFileLimit();
  ::execvp(argv[0], argv);
  failChild(report, errno);
}

int closeOnExecPipe(int ends[2]) {
#ifdef __linux__
  return ::pipe2(ends, O_CLOEXEC);
#else
  if (::pipe(ends) != 0) return -1;
  (void)::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  (void)::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

}  // namespace

util::Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd devNull = aboveStandard(Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (devNull.Get() < 0) return util::Fail(SysError("start", program, errno));
  // The child writes its errno here when it cannot run the program; a successful exec closes the
  // write end, and the read sees the end of the pipe.
  int ends[2];
  if (closeOnExecPipe(ends) != 0) return util::Fail(SysError("start", program, errno));
  Fd readEnd = aboveStandard(Fd(ends[0]));
  Fd writeEnd = aboveStandard(Fd(ends[1]));
  if (readEnd.Get() < 0 || writeEnd.Get() < 0) return util::Fail(SysError("start", program, errno));
  long openMax = ::sysconf(_SC_OPEN_MAX);
  int highest = openMax > 0 && openMax < INT_MAX ? static_cast<int>(openMax) - 1 : 1023;

  pid_t middle = ::fork();
  if (middle < 0) return util::Fail(SysError("start", program, errno));
  if (middle == 0) {
    // The intermediate process: it ends at once, so the program is adopted by the system.
    pid_t pid = ::fork();
    if (pid < 0) failChild(writeEnd.Get(), errno);
    if (pid == 0) execProgram(argv.data(), devNull.Get(), writeEnd.Get(), highest);
    ::_exit(0);
  }
  (void)writeEnd.Close();  // ours; only the child's copy may keep the pipe open
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  int err = 0;
  ssize_t n;
  while ((n = ::read(readEnd.Get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return util::Fail(SysError("start", program, err));
  if (n < 0) return util::Fail(SysError("start", program, errno));
  return {};
}

util::Status Reveal(const std::string& path) { return StartDetached(openerCommand, {path}); }

}  // namespace platform
