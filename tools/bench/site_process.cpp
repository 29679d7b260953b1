/*
 * Runs the site program as a child process whose standard output is a pipe, and talks to it by
 * signals, each answered by one line read back from that pipe. Start must come first: it forks the
 * child, keeps the pipe's read end and takes the first line as the origin. Counts and
 * NextGeneration each send a signal, then parse the next line. The destructor terminates and reaps
 * the child.
 */
#include "site_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

SiteProcess::~SiteProcess() {
  // pid_ stays negative unless a fork succeeded, so an unstarted object signals nothing.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_) std::fclose(out_);
}

bool SiteProcess::Start(const SiteSettings& s) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the executed program; dup2's copy drops that flag, so
  // only standard output reaches it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = {s.exe,
                                   "--seed=1",
                                   fmt::format("--size={}", s.plays),
                                   fmt::format("--latency-ms={}", s.latencyMs),
                                   fmt::format("--firmware-percent={}", s.firmwarePercent),
                                   fmt::format("--firmware-size={}", s.firmwareSize)};
  if (s.playBytes > 0) args.push_back(fmt::format("--play-bytes={}", s.playBytes));
  if (!s.shape.empty()) args.push_back("--shape=" + s.shape);
  std::fflush(stdout);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = ::fdopen(fds[0], "r");
  origin_ = line();
  // If execv failed, nothing was written, the line is empty and this is false.
  return origin_.starts_with("http");
}

std::map<std::string, int64_t> SiteProcess::Counts() {
  ::kill(pid_, SIGUSR1);
  std::map<std::string, int64_t> out;
  std::string l = line();
  // Everything before the first space is skipped; "x listing=3 picture=12" gives {listing: 3,
  // picture: 12}.
  size_t at = l.find(' ');
  while (at != std::string::npos) {
    size_t eq = l.find('=', at), next = l.find(' ', at + 1);
    out[l.substr(at + 1, eq - at - 1)] = std::atoll(l.c_str() + eq + 1);
    at = next;
  }
  return out;
}

int SiteProcess::NextGeneration() {
  ::kill(pid_, SIGUSR2);
  std::string l = line();
  // 11 is the length of "generation ", so "generation 4" returns 4.
  return l.starts_with("generation ") ? std::atoi(l.c_str() + 11) : -1;
}

std::string SiteProcess::line() {
  std::array<char, 4096> buf{};
  // A line over 4095 characters comes back split across calls.
  if (!out_ || !std::fgets(buf.data(), buf.size(), out_)) return "";
  std::string s = buf.data();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string DefaultSite(const char* argv0) {
  namespace fs = std::filesystem;
  fs::path self = fs::weakly_canonical(fs::path(argv0));
  // "/opt/b/bin/sync_bench" gives "/opt/b/community/communitysite".
  return (self.parent_path().parent_path() / "community" / "communitysite").string();
}

bool ParseSiteOption(std::string_view arg, SiteSettings& s) {
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    // The '=' check keeps "--playsx=1" from matching "--plays"; "--plays=" yields an empty value,
    // which atoi reads as 0.
    if (!arg.starts_with(key) || arg.size() <= key.size() || arg[key.size()] != '=') return std::nullopt;
    return std::string(arg.substr(key.size() + 1));
  };
  if (auto v = value("--plays")) {
    s.plays = std::atoi(v->c_str());
  } else if (auto v = value("--latency-ms")) {
    s.latencyMs = std::atoi(v->c_str());
  } else if (auto v = value("--firmware-percent")) {
    s.firmwarePercent = std::atoi(v->c_str());
  } else if (auto v = value("--firmware-size")) {
    s.firmwareSize = std::atoll(v->c_str());
  } else if (auto v = value("--communitysite")) {
    s.exe = *v;
  } else {
    return false;
  }
  return true;
}

}  // namespace bench
