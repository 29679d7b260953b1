/*
 * Starts an Xvfb X server on a display number of the server's choosing, guarded by a fresh random
 * cookie, and stops it again. Start finds Xvfb on PATH, writes the cookie into an authority file
 * with xauth, spawns the server with -displayfd on a pipe, and reads the number it picks. It then
 * adds the cookie again under that display for clients. The destructor terminates and reaps the
 * server.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "util/format.h"

extern char** environ;

namespace windowpeer {

namespace {

// The limit applies to each wait for more bytes, not to the whole read.
constexpr int kReadyLimitMillis = 60'000;

// Runs a program to its end; its exit status, or -1 when it could not start.
int runToEnd(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the program; a death by signal also gives -1.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string randomCookie() {
  std::random_device random;
  std::string hex;
  // Sixteen random bytes, each as two hex digits (10 becomes "0a"), give a 32-character cookie.
  for (int i = 0; i < 16; i++) hex += fmt::format("{:02x}", random() & 0xff);
  return hex;
}

// The display number Xvfb writes once it takes connections, read within the limit.
util::Result<std::string> readDisplay(int fd) {
  std::string text;
  auto limit = kReadyLimitMillis;
  // Reads until a newline arrives: "1\n" gives "1".
  while (text.find('\n') == std::string::npos) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = poll(&p, 1, limit);
    if (ready == 0) return util::Fail(util::Error::New("Xvfb did not come up within 60 s"));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Errorf("wait for Xvfb: {}", std::strerror(errno)));
    }
    std::array<char, 64> buf{};
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file comes only once Xvfb has ended, since the parent's copy of the write end is
    // already closed.
    if (n <= 0) return util::Fail(util::Error::New("Xvfb ended before it took connections"));
    text.append(buf.data(), static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

// An empty PATH element means the current directory; "" when no directory holds an executable
// Xvfb.
std::string FindXvfb() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

util::Result<std::unique_ptr<Xvfb>> Xvfb::Start(const std::string& folder, int width, int height) {
  std::string exe = FindXvfb();
  if (exe.empty()) return util::Fail(util::Error::New("Xvfb is not installed"));
  std::unique_ptr<Xvfb> x(new Xvfb());  // the constructor is Start's alone
  x->auth_ = folder + "/xauthority";
  std::string cookie = randomCookie();
  // The server loads every cookie of its file, whatever display it names; the one for the
  // display it picks is added for clients once that number is known.
  std::ofstream(x->auth_).close();
  // The cookie is first filed under ":0" only so that the server loads it before any display
  // number is known.
  if (runToEnd({"xauth", "-q", "-f", x->auth_, "add", ":0", ".", cookie}) != 0) {
    return util::Fail(util::Error::New("xauth could not write the cookie (is xauth installed?)"));
  }

  int pipefd[2];
  // Without close-on-exec the write end is inherited by Xvfb, which is told its descriptor number
  // through -displayfd.
  if (pipe(pipefd) != 0) return util::Fail(util::Errorf("pipe: {}", std::strerror(errno)));
  std::string log = folder + "/xvfb.log";
  std::vector<std::string> args = {exe,     "-displayfd", std::to_string(pipefd[1]), "-auth", x->auth_, "-screen",
                                   "0",     fmt::format("{}x{}x24", width, height), "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child drops the read end; only the parent reads the display number.
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error goes to the same log as standard output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&x->pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    // -1 tells the destructor there is no server to stop.
    x->pid_ = -1;
    return util::Fail(util::Errorf("start Xvfb: {}", std::strerror(rc)));
  }
  auto number = readDisplay(pipefd[0]);
  close(pipefd[0]);
  // Returning the failure destroys x, whose destructor stops the server already running.
  if (!number) return util::Fail(util::Error::Wrap("Xvfb (log: " + log + ")", number.error()));
  // A number of "1" gives the display ":1".
  x->display_ = ":" + *number;
  if (runToEnd({"xauth", "-q", "-f", x->auth_, "add", x->display_, ".", cookie}) != 0) {
    return util::Fail(util::Error::New("xauth could not write the cookie"));
  }
  return x;
}

// SIGTERM, then a wait that retries on EINTR so the server is always reaped.
Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace windowpeer
