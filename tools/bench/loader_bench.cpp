// Loader benchmark: writes an 8 MiB image (about 2.6 MB of code-like data, the rest 0xFF) to a
// simulated gadget on a pseudo-terminal at line speed, then reads the 8 MiB back, and prints
// how close the host keeps the wire to its ideal time.
//
//   loader_bench [--baud=460800] [--simgadget=PATH]
//
// The gadget runs as its own process, so the peak memory printed is the host's alone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "esp/loader.h"
#include "sim/firmware_like.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the bytes that cross the line in each direction.
class CountingPort : public esp::Port {
 public:
  explicit CountingPort(std::unique_ptr<esp::Port> inner) : inner_(std::move(inner)) {}
  std::atomic<int64_t> sent = 0, received = 0;

  int BaudRate() const override { return inner_->BaudRate(); }
  util::Status Close() override { return inner_->Close(); }
  bool DTR() const override { return inner_->DTR(); }
  util::Result<size_t> Read(std::span<unsigned char> buf) override {
    auto n = inner_->Read(buf);
    if (n) received += static_cast<int64_t>(*n);
    return n;
  }
  util::Status ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  util::Status SetBaudRate(int b) override { return inner_->SetBaudRate(b); }
  util::Status SetDTR(bool l) override { return inner_->SetDTR(l); }
  util::Status SetRTS(bool l) override { return inner_->SetRTS(l); }
  util::Status SetReadTimeout(std::chrono::nanoseconds t) override { return inner_->SetReadTimeout(t); }
  util::Result<size_t> Write(std::span<const unsigned char> data) override {
    auto n = inner_->Write(data);
    if (n) sent += static_cast<int64_t>(*n);
    return n;
  }

 private:
  std::unique_ptr<esp::Port> inner_;
};

struct Gadget {
  pid_t pid = -1;
  int toChild = -1;
  std::string path;
  ~Gadget() {
    if (toChild >= 0) close(toChild);  // the gadget ends when its standard input closes
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

bool startGadget(const std::string& exe, Gadget& g) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return false;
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
  g.pid = pid;
  g.toChild = in[1];
  char buf[256];
  size_t n = 0;
  while (n < sizeof buf - 1) {
    ssize_t r = read(out[0], buf + n, 1);
    if (r <= 0 || buf[n] == '\n') break;
    n++;
  }
  close(out[0]);
  g.path.assign(buf, n);
  return !g.path.empty();
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int fail(const char* what, const util::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int baud = 460800;
  std::string exe;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--baud=", 7) == 0) baud = std::atoi(argv[i] + 7);
    else if (std::strncmp(argv[i], "--simgadget=", 12) == 0) exe = argv[i] + 12;
  }
  if (exe.empty()) {
    std::string self = argv[0];
    exe = self.substr(0, self.rfind('/') + 1) + "../simgadget";
  }

  constexpr size_t kFlash = 8u << 20;
  esp::Bytes image = simtest::FirmwareLike(2'600'000, 7);
  image.resize(kFlash, 0xFF);

  // What the write spends on the host before and between blocks.
  double cpu0 = threadCpuSeconds();
  auto compressed = esp::compressRegion(image);
  double compressCpu = threadCpuSeconds() - cpu0;
  cpu0 = threadCpuSeconds();
  auto ends = esp::uncompressedPerBlock(*compressed, 16384);
  double endsCpu = threadCpuSeconds() - cpu0;
  if (!ends) return fail("block ends", ends.error());

  Gadget g;
  if (!startGadget(exe, g)) {
    std::fprintf(stderr, "could not start %s\n", exe.c_str());
    return 1;
  }
  auto opened = esp::OpenSerial(g.path, 115200);
  if (!opened) return fail("open", opened.error());
  auto counting = std::make_unique<CountingPort>(std::move(*opened));
  CountingPort& port = *counting;
  esp::Loader l(std::move(counting), nullptr);
  if (auto st = l.Connect({}, 3); !st) return fail("connect", st.error());
  if (auto st = l.RunStub(); !st) return fail("stub", st.error());
  auto id = l.FlashSize();
  if (!id) return fail("flash size", id.error());
  if (auto st = l.AttachFlash(id->Size); !st) return fail("attach", st.error());
  if (auto st = l.ChangeBaud(baud); !st) return fail("baud", st.error());

  auto measure = [&](const char* name, auto&& op, double target) {
    int64_t s0 = port.sent, r0 = port.received;
    auto t0 = Clock::now();
    auto st = op();
    double wall = seconds(Clock::now() - t0);
    if (!st) return fail(name, st.error());
    int64_t wire = (port.sent - s0) + (port.received - r0);
    double ideal = static_cast<double>(wire) * 10.0 / baud;
    std::printf("%-5s wall %7.2f s  wire %9lld bytes (out %lld, in %lld)  ideal %7.2f s  ratio %.3f  (target >= %.2f)\n",
                name, wall, static_cast<long long>(wire), static_cast<long long>(port.sent - s0),
                static_cast<long long>(port.received - r0), ideal, ideal / wall, target);
    return 0;
  };

  std::printf("loader benchmark: 8 MiB image, %zu bytes of code-like data, %d baud, simulated gadget on %s\n",
              size_t{2'600'000}, baud, g.path.c_str());
  if (int rc = measure("write", [&] { return l.WriteFlash({esp::Segment{0, image}}); }, 0.95)) return rc;
  esp::Bytes back;
  if (int rc = measure("read", [&]() -> util::Status {
        auto r = l.ReadFlash(0, kFlash);
        if (!r) return util::Fail(r.error());
        back = std::move(*r);
        return {};
      }, 0.90)) {
    return rc;
  }
  if (back != image) {
    std::fprintf(stderr, "read-back differs from the image\n");
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("host CPU: compressing %.3f s (%zu -> %zu bytes), measuring block ends %.3f s\n", compressCpu,
              image.size(), compressed->size(), endsCpu);
  std::printf("host peak memory: %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  (void)l.Close();
  return 0;
}
