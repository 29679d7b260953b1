// Starting programs detached: arguments as given, no zombie of ours, nothing inherited that the
// program should not have, start failures reported; the file manager opener.
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "platform/open_files.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;

// What the probe program wrote about itself.
struct Report {
  // Holds argv[0] first, then each argument.
  std::vector<std::string> args;
  pid_t pid = 0, ppid = 0, sid = 0;
  std::map<int, std::string> fds;
  std::string sigBlk, sigIgn;
  long long nofile = 0;  // the soft limit on open files
};

// Waits for the report to exist; since the probe renames it into place whole, it is complete once
// it exists. If it never appears, the stream reads nothing and every field keeps its default.
Report readReport(const fs::path& path) {
  (void)testsupport::WaitFor([&] { return fs::exists(path); });
  Report r;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    // A line without a space yields an empty `rest`.
    std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "arg") r.args.push_back(rest);
    if (key == "pid") r.pid = std::stoi(rest);
    if (key == "ppid") r.ppid = std::stoi(rest);
    if (key == "sid") r.sid = std::stoi(rest);
    if (key == "fd") {
      auto sp2 = rest.find(' ');
      // An fd line is "number target".
      r.fds[std::stoi(rest.substr(0, sp2))] = rest.substr(sp2 + 1);
    }
    if (key == "SigBlk") r.sigBlk = rest;
    if (key == "nofile") r.nofile = std::stoll(rest);
    if (key == "SigIgn") r.sigIgn = rest;
  }
  return r;
}

struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
};

// State and parent of a process, or nothing when it is gone.
// Read with plain system calls: a process may vanish while it is read, which a stream reports by
// throwing.
std::optional<ProcStat> procStat(const std::string& pid) {
  // Plain system calls are used here, as explained above.
  int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  // One byte less than the buffer is read; the string is built from the count, so no terminator is
  // needed.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string stat(buf, static_cast<size_t>(n));
  // The command name in parentheses may itself hold spaces or ')', so the fields are read after
  // the last ')'. For example, "123 (a) b) Z 1" gives state 'Z' and parent 1.
  auto close = stat.rfind(')');
  ProcStat st;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &st.state, &st.ppid) != 2) {
    return std::nullopt;
  }
  return st;
}

// Children of this process that ended and were never reaped.
std::vector<pid_t> ourZombies() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto st = procStat(name);
    if (st && st->state == 'Z' && st->ppid == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

// WNOHANG keeps this from blocking. ECHILD means the pid is not a child of this process; a child
// that had already ended would be reaped by this call instead.
bool notOurChild(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Only the pointer `name` is kept, so it must outlive the object; the callers pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (was_) ::setenv(name_, was_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// Members are initialised in declaration order: the directory first, then the paths within it,
// then PROBE_REPORT pointing at `report`.
class StartDetached : public testing::Test {
 protected:
  testimage::TempDir dir;
  fs::path report = dir / "report";
  fs::path go = dir / "go";
  ScopedEnv reportEnv{"PROBE_REPORT", report.string()};
};

TEST_F(StartDetached, ArgumentsArriveAsGivenAndTheProgramIsNotOurChild) {
  ScopedEnv waitEnv("PROBE_WAIT", go.string());
  // Spaces, shell syntax, an empty string, a leading dash and quotes must each arrive as one
  // argument, unchanged. The absence of `x` later shows that no shell ran them.
  std::vector<std::string> args = {"a b", "$(touch x); `y`", "", "-x;rm", "\"q\""};
  ASSERT_TRUE(platform::StartDetached(PROBE_PATH, args).has_value());
  // Checked at once: any child that StartDetached left unreaped would show here as a zombie.
  EXPECT_TRUE(ourZombies().empty()) << "the intermediate process was reaped before returning";

  Report r = readReport(report);
  std::vector<std::string> want = {PROBE_PATH};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(r.args, want);
  ASSERT_GT(r.pid, 0);
  // Its parent is not this process, so it was adopted by another.
  EXPECT_NE(r.ppid, ::getpid());
  EXPECT_TRUE(notOurChild(r.pid));
  // A pid equal to its session id marks the leader of a new session.
  EXPECT_EQ(r.sid, r.pid) << "a session of its own";
  EXPECT_FALSE(fs::exists(dir / "x"));

  // Creating `go` ends the probe's wait loop.
  std::ofstream(go) << "";  // let it end; it must not become our zombie either
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto st = procStat(std::to_string(r.pid));
    // A vanished process or a zombie both count as ended.
    if (!st || st->state == 'Z') break;  // ended; whoever adopted it reaps it when it likes
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ourZombies().empty());
  EXPECT_TRUE(notOurChild(r.pid));
}

TEST_F(StartDetached, InheritsOnlyNullStandardFilesAndNoBlockedOrIgnoredSignal) {
  // A descriptor some library opened without close-on-exec, stop signals blocked as the headless
  // mode blocks them, and a broken pipe ignored as network code does.
  int leaky = ::open((dir / "leaky").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaky, 0);
  sigset_t stop, was;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &was), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  // Started while `leaky` is open, stop signals are blocked and SIGPIPE is ignored; all three are
  // undone right after, so only what the child reports can show them.
  auto st = platform::StartDetached(PROBE_PATH, {});

  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::close(leaky);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  Report r = readReport(report);
  std::map<int, std::string> nulls = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  EXPECT_EQ(r.fds, nulls);
  // Sixteen zeros is the width of the mask in /proc status, read from its first hex digit onwards.
  EXPECT_EQ(r.sigBlk, "0000000000000000");
  EXPECT_EQ(r.sigIgn, "0000000000000000");
}

TEST_F(StartDetached, TheProgramGetsTheOpenFileLimitWeStartedWith) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max <= 256) GTEST_SKIP() << "the hard limit on open files leaves nothing to raise";
  rlimit low = was;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Raises the soft limit above 256. The program must still get the 256 that was in effect before
  // the raise. The report is read before the old limit is restored.
  EXPECT_GT(platform::RaiseOpenFileLimit(), 256u);

  auto st = platform::StartDetached(PROBE_PATH, {});
  Report r = readReport(report);
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(r.nofile, 256);
}

TEST_F(StartDetached, AProgramThatCannotStartIsReported) {
  fs::path plain = dir / "not-executable";
  // The file has a script header but no execute bit. Both it and the directory are expected to
  // fail with "Permission denied". A name without a slash is searched on PATH.
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms(0644));
  struct Case {
    std::string program;
    std::string want;
  } cases[] = {
      {"/nonexistent/program", "start /nonexistent/program: No such file or directory"},
      {"ovelio-no-such-program", "start ovelio-no-such-program: No such file or directory"},
      {plain.string(), "start " + plain.string() + ": Permission denied"},
      {dir.path().string(), "start " + dir.path().string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto st = platform::StartDetached(c.program, {"arg"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // Failed starts must leave no zombie behind either.
  EXPECT_TRUE(ourZombies().empty());
}

TEST_F(StartDetached, RevealHandsThePathAloneToTheOpener) {
  fs::create_directory(dir / "bin");
  // The probe, linked as xdg-open, reports its own arguments. argv[0] is then expected to be the
  // bare name that was looked up on PATH.
  fs::create_symlink(PROBE_PATH, dir / "bin" / "xdg-open");
  std::string folder = "/home/u/My Plays/-odd name";
  {
    // PATH is put back at the end of this block, before the report is read.
    ScopedEnv path("PATH", (dir / "bin").string());
    ASSERT_TRUE(platform::Reveal(folder).has_value());
  }
  Report r = readReport(report);
  EXPECT_EQ(r.args, (std::vector<std::string>{"xdg-open", folder}));

  // `dir/empty` is never created, so the search finds no opener.
  ScopedEnv path("PATH", (dir / "empty").string());
  auto st = platform::Reveal(folder);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "start xdg-open: No such file or directory");
}

}  // namespace
