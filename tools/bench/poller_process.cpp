/*
 * Starts this same executable again through /proc/self/exe in a peer mode and talks to it over two
 * pipes: writes to in_ reach the child's standard input, and out_ reads its standard output one
 * line at a time. Start and StartAttack build the argument list and pass it to start, which
 * succeeds only if the child's first line is "ready". Ask, Tell, Read and Finish exchange single
 * lines, and Run sends "go" and reads until PollFigures::Parse accepts a line. The destructor
 * closes in_ before waitpid, so a child that stops at the end of its input can exit while the
 * parent waits.
 */
#include "poller_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace bench {

PollerProcess::~PollerProcess() {
  if (in_) std::fclose(in_);
  if (out_) std::fclose(out_);
  // Reaps the child after both streams are closed; pid_ stays -1 when start never forked.
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

bool PollerProcess::Start(uint16_t port, const std::string& token, int clients, int secs, bool fresh, int intervalMs) {
  std::vector<std::string> args = {"server_bench", "--poll", fmt::format("--port={}", port),
                                   fmt::format("--token={}", token), fmt::format("--clients={}", clients),
                                   fmt::format("--seconds={}", secs)};
  if (fresh) args.push_back("--fresh");
  if (intervalMs > 0) args.push_back(fmt::format("--interval-ms={}", intervalMs));
  return start(args);
}

bool PollerProcess::StartAttack(uint16_t port, const std::string& token, int idle, int slow) {
  return start({"server_bench", "--attack", fmt::format("--port={}", port), fmt::format("--token={}", token),
                fmt::format("--idle={}", idle), fmt::format("--slow={}", slow)});
}

std::string PollerProcess::Ask(const std::string& say) {
  Tell(say);
  return line();
}

void PollerProcess::Tell(const std::string& say) {
  std::fputs((say + "\n").c_str(), in_);
  std::fflush(in_);
}

std::string PollerProcess::Finish() {
  std::fclose(in_);
  in_ = nullptr;
  return line();
}

bool PollerProcess::start(std::vector<std::string> args) {
  std::vector<char*> argv;
  // These pointers point into args, which is start's own by-value parameter and lives until execv
  // has copied it.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int toChild[2], fromChild[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the copies dup2 makes on descriptors 0
  // and 1 do not carry that flag and stay open.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return false;
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = ::fdopen(toChild[1], "w");
  out_ = ::fdopen(fromChild[0], "r");
  // If execv fails, the child exits with 127 without writing anything, line() returns "", and
  // start returns false.
  return line() == "ready";
}

std::optional<PollFigures> PollerProcess::Run() {
  std::fputs("go\n", in_);
  std::fflush(in_);
  PollFigures f;
  // Lines that Parse rejects are skipped, and an empty line (end of output or a read error) ends
  // the wait with nullopt.
  for (std::string l = line(); !l.empty(); l = line()) {
    if (f.Parse(l)) return f;
  }
  return std::nullopt;
}

std::string PollerProcess::line() {
  char buf[512];
  if (!out_ || !std::fgets(buf, sizeof buf, out_)) return "";
  std::string s = buf;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Returns the first entry whose path matches, as a pointer into f, so it is valid only while f
// lives.
const PathFigures* PathOf(const PollFigures& f, std::string_view path) {
  for (const auto& p : f.paths) {
    if (p.path == path) return &p;
  }
  return nullptr;
}

}  // namespace bench
