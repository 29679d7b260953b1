#include "bench_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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
  int in[2], out[2];
  if (pipe(in) != 0) return false;
  if (pipe(out) != 0) {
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

bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

}  // namespace bench
