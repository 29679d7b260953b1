#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

void Wire::count(std::atomic<int64_t>& way, size_t n, int baud) {
  way += static_cast<int64_t>(n);
  if (baud > 0) idealNanos += static_cast<int64_t>(n) * 10 * 1'000'000'000 / baud;
}

util::Result<size_t> CountingPort::Read(std::span<unsigned char> buf) {
  auto n = inner_->Read(buf);
  if (n) wire_.count(wire_.received, *n, inner_->BaudRate());
  return n;
}

util::Result<size_t> CountingPort::Write(std::span<const unsigned char> data) {
  auto n = inner_->Write(data);
  if (n) wire_.count(wire_.sent, *n, inner_->BaudRate());
  return n;
}

GadgetProcess::~GadgetProcess() {
  if (toChild_ >= 0) close(toChild_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

bool GadgetProcess::Start(const std::string& exe) {
  // Close-on-exec: another child started later must not hold the gadget's input open.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl(exe.c_str(), exe.c_str(), "--line-timing=on", "--mode=bootloader", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  pid_ = pid;
  toChild_ = in[1];
  char buf[256];
  size_t n = 0;
  while (n < sizeof buf - 1) {
    ssize_t r = read(out[0], buf + n, 1);
    if (r <= 0 || buf[n] == '\n') break;
    n++;
  }
  close(out[0]);
  path_.assign(buf, n);
  return !path_.empty();
}

std::string DefaultGadget(const char* argv0) {
  std::string self = argv0;
  return self.substr(0, self.rfind('/') + 1) + "../simgadget";
}

double PeakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double StatusField(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stod(line.substr(name.size() + 1));
    }
  }
  return 0;
}

double ResidentMiB() { return StatusField("VmRSS") / 1024.0; }

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

WorkDir::WorkDir(const std::string& prefix, bool keep)
    : path_((std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string()), keep_(keep) {
  if (!::mkdtemp(path_.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
}

WorkDir::~WorkDir() {
  std::error_code ec;
  if (!keep_) std::filesystem::remove_all(path_, ec);
}

bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

double LoopbackThroughput() {
  constexpr size_t chunk = 256 << 10;
  constexpr int64_t total = int64_t{1} << 30;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("loopback");
    std::exit(1);
  }
  std::jthread sender([&] {
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
    std::vector<char> buf(chunk, 'x');
    for (int64_t sent = 0; sent < total;) {
      ssize_t n = ::send(out, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    ::close(out);
  });
  int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<char> buf(chunk);
  auto start = std::chrono::steady_clock::now();
  int64_t got = 0;
  for (ssize_t n; (n = ::recv(in, buf.data(), buf.size(), 0)) > 0;) got += n;
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(in);
  ::close(listener);
  return static_cast<double>(got) / t;
}

double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (cond()) return true;
  }
  return cond();
}

}  // namespace bench
