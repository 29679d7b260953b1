#pragma once
// The program started as a process in the background, with its home and configuration folders
// in a scratch folder and its standard output and error in files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

extern char** environ;

namespace programtest {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

using testsupport::Slurp;

class Process {
 public:
#ifdef OVELIO_PATH
  // Starts the program; `name` keeps the output files of several processes apart.
  Process(const Args& args, const fs::path& home, const fs::path& scratch, const std::string& name,
          const Args& extraEnv = {})
      : Process(OVELIO_PATH, args, home, scratch, name, extraEnv) {}
#endif
  // Starts the program at `exe`, with no display unless `extraEnv` ("NAME=value" entries) names
  // one.
  Process(const std::string& exe, const Args& args, const fs::path& home, const fs::path& scratch,
          const std::string& name, const Args& extraEnv = {})
      : out_(scratch / (name + ".out")), err_(scratch / (name + ".err")) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      bool replaced = false;
      for (const char* drop : {"HOME=", "XDG_CONFIG_HOME=", "DISPLAY=", "WAYLAND_DISPLAY="}) {
        replaced = replaced || !std::strncmp(*e, drop, std::strlen(drop));
      }
      // A variable the caller sets replaces the one inherited.
      for (const auto& extra : extraEnv) {
        const auto name = extra.substr(0, extra.find('=') + 1);
        replaced = replaced || !std::strncmp(*e, name.c_str(), name.size());
      }
      if (!replaced) env.emplace_back(*e);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Args all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Out() const { return Slurp(out_); }
  std::string Err() const { return Slurp(err_); }

  // The exit status (minus the signal that ended it), waiting at most 60 s.
  int Wait() {
    if (status_) return *status_;
    int st = 0;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the program did not end";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return *status_;
  }

  // Waits until standard output holds a whole line, or the program has ended; the output so far.
  std::string WaitForLine() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      std::string out = Out();
      if (out.find('\n') != std::string::npos) return out;
      int st = 0;
      if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      if (status_) return Out();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no line on standard output";
    return Out();
  }

  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace programtest
