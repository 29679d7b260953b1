/*
 * Runs a program as a child process whose standard input and output are pipes, sends it JSON
 * commands one line each and reads back the JSON lines it writes. Start builds the pipes, the
 * argument list and a merged environment, then spawns the child. Send stamps each command with a
 * rising id. take reads output into pending_, splits whole lines into lines_ and hands out the
 * first one that matches; Answer matches by id and Event by name, so a line that neither call
 * wants stays queued for a later one. Ended and Wait reap the child and record its status, which
 * the destructor checks before killing it.
 */
#include "probed_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/format.h"

extern char** environ;

namespace windowpeer {

namespace {

// The text before the first '='; an entry without '=' is its own name.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Keeps every inherited entry that no change names, then appends the changes in order: with
// PATH=/a and HOME=/h inherited and changes {"HOME=/x"}, the result is PATH=/a, HOME=/x.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string entry(*e);
    bool replaced = false;
    // Only the names are compared, so a change replaces the inherited entry whatever its value.
    for (const auto& c : changes) replaced = replaced || nameOf(c) == nameOf(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

}  // namespace

util::Result<std::unique_ptr<ProbedProgram>> ProbedProgram::Start(const std::string& exe,
                                                                  const std::vector<std::string>& args,
                                                                  const std::vector<std::string>& env,
                                                                  const std::string& errFile) {
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; only the dup2 copies on 0 and 1
  // survive the exec.
  if (pipe2(toChild, O_CLOEXEC) != 0) return util::Fail(util::Errorf("pipe: {}", std::strerror(errno)));
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return util::Fail(util::Errorf("pipe: {}", std::strerror(errno)));
  }
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv and envp point into all and envText, which must stay alive until posix_spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envText = environment(env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  // Standard error goes to a fresh, truncated file readable by this user only.
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Made before the spawn so posix_spawn can write the child's pid straight into pid_.
  std::unique_ptr<ProbedProgram> p(new ProbedProgram());  // the constructor is Start's alone
  int rc = posix_spawn(&p->pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Closing the child's ends here lets read see end of file once the child closes its output.
  close(toChild[0]);
  close(fromChild[1]);
  // Stored even on failure so the destructor closes them.
  p->in_ = toChild[1];
  p->out_ = fromChild[0];
  if (rc != 0) {
    // -1 keeps the destructor from killing or waiting on a pid that does not exist.
    p->pid_ = -1;
    return util::Fail(util::Errorf("start {}: {}", exe, std::strerror(rc)));
  }
  // A program that ends must not take this process with it through a write to its input.
  signal(SIGPIPE, SIG_IGN);
  return p;
}

// Kills and reaps the child only when Ended has not already recorded its status.
ProbedProgram::~ProbedProgram() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

// Ids start at 1 and rise by one per call; a partial write is continued from where it stopped.
int ProbedProgram::Send(Json command) {
  int id = nextID_++;
  command["id"] = id;
  std::string line = command.dump() + "\n";
  size_t at = 0;
  while (at < line.size()) {
    ssize_t n = write(in_, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program has ended; its answer will not come
    at += static_cast<size_t>(n);
  }
  return id;
}

// Lines already read are scanned first, so an answer that arrived during an earlier wait is still
// found; only then does it poll with the milliseconds left.
template <class Match>
std::optional<Json> ProbedProgram::take(Match match, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (match(*it)) {
        Json found = std::move(*it);
        lines_.erase(it);
        return found;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // On a timeout the loop goes round, finds no time left and returns nothing.
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_);
      out_ = -1;
      // Going round lets lines already queued still be matched before nothing is returned.
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      // Parsing without exceptions drops lines that are not JSON; a trailing partial line stays in
      // pending_.
      Json line = Json::parse(pending_.substr(0, nl), nullptr, false);
      pending_.erase(0, nl + 1);
      if (!line.is_discarded()) lines_.push_back(std::move(line));
    }
  }
}

util::Result<Json> ProbedProgram::Answer(int id, std::chrono::milliseconds limit) {
  // A line without an "id" reads as 0, which no sent id equals.
  auto line = take([id](const Json& j) { return j.is_object() && j.value("id", 0) == id; },
                   std::chrono::steady_clock::now() + limit);
  if (!line) return util::Fail(util::Errorf("no answer to command {}", id));
  // The "error" member must be a string.
  if (line->contains("error")) return util::Fail(util::Error::New((*line)["error"].get<std::string>()));
  return (*line)["value"];
}

util::Result<Json> ProbedProgram::Ask(Json command, std::chrono::milliseconds limit) {
  return Answer(Send(std::move(command)), limit);
}

util::Result<Json> ProbedProgram::Event(const std::string& name, std::chrono::milliseconds limit) {
  auto line = take([&name](const Json& j) { return j.is_object() && j.value("event", "") == name; },
                   std::chrono::steady_clock::now() + limit);
  if (!line) return util::Fail(util::Errorf("no {} report", name));
  return *line;
}

bool ProbedProgram::Ended() {
  if (status_) return true;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  // An exit gives its code and a signal its negated number, so SIGKILL gives -9.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return true;
}

// Checks for the end every 5 ms until the deadline.
std::optional<int> ProbedProgram::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Ended()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

}  // namespace windowpeer
