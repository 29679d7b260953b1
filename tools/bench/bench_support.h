#pragma once
// What the benchmarks share: a simgadget process on a pty, a port that counts the bytes on the
// line, the process's peak memory and the loopback's throughput.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "esp/port.h"

namespace bench {

// What crossed the line: bytes each way, and their ideal time at the rate each crossed it.
struct Wire {
  std::atomic<int64_t> sent = 0;
  std::atomic<int64_t> received = 0;
  std::atomic<int64_t> idealNanos = 0;
  int64_t bytes() const { return sent + received; }
  double ideal() const { return static_cast<double>(idealNanos.load()) / 1e9; }
  void count(std::atomic<int64_t>& way, size_t n, int baud);
};

class CountingPort : public esp::Port {
 public:
  CountingPort(std::unique_ptr<esp::Port> inner, Wire& wire) : inner_(std::move(inner)), wire_(wire) {}

  int BaudRate() const override { return inner_->BaudRate(); }
  util::Status Close() override { return inner_->Close(); }
  bool DTR() const override { return inner_->DTR(); }
  util::Result<size_t> Read(std::span<unsigned char> buf) override;
  util::Status ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  util::Status SetBaudRate(int b) override { return inner_->SetBaudRate(b); }
  util::Status SetDTR(bool l) override { return inner_->SetDTR(l); }
  util::Status SetRTS(bool l) override { return inner_->SetRTS(l); }
  util::Status SetReadTimeout(std::chrono::nanoseconds t) override { return inner_->SetReadTimeout(t); }
  util::Result<size_t> Write(std::span<const unsigned char> data) override;

 private:
  std::unique_ptr<esp::Port> inner_;
  Wire& wire_;
};

// A simgadget process serving a pty with line timing, started in its bootloader; it ends when
// its standard input closes.
class GadgetProcess {
 public:
  GadgetProcess() = default;
  GadgetProcess(const GadgetProcess&) = delete;
  GadgetProcess& operator=(const GadgetProcess&) = delete;
  ~GadgetProcess();
  bool Start(const std::string& exe);
  const std::string& Path() const { return path_; }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  std::string path_;
};

// The simgadget next to the benchmark programs.
std::string DefaultGadget(const char* argv0);

// The process's peak resident memory (since the last ResetPeak), in MiB.
double PeakMiB();
// Starts the peak over from the current resident size; false when the system does not allow it.
bool ResetPeak();

// A number of this process's status file ("VmRSS", "Threads", ...); 0 when it has none.
double StatusField(std::string_view name);
// The process's resident memory now, in MiB.
double ResidentMiB();
// The system's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string LoadAverage();

// A fresh folder in the temporary folder, removed with everything in it when this goes unless
// kept.
class WorkDir {
 public:
  // Ends the program when the folder cannot be made.
  WorkDir(const std::string& prefix, bool keep);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool keep_;
};

// The CPU time this process has used so far, user and system, in seconds.
double CPUSeconds();

// Polls until cond holds, every 10 ms; false when the limit passes first.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit);

// Bytes per second through one TCP connection on the loopback address (1 GiB sent in 256 KiB
// writes); ends the program when the loopback cannot be used.
double LoopbackThroughput();

}  // namespace bench
