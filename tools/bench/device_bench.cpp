// Device job benchmark: through the job manager and the real device runner, against a simulated
// gadget on a pseudo-terminal with line-speed timing: a flash of a 2.6 MB play image, a factory
// restore with a full backup first, and a full 8 MiB backup. For each job it prints the wall
// time against the wire's ideal time (every byte that crossed the line at the rate it crossed
// it), the same for the job's main data stage, and the process's peak memory during the job.
//
//   device_bench [--jobs=flash,restore,backup] [--simgadget=PATH]
//
// Each job gets a fresh gadget process started in its bootloader (a pty carries no reset
// lines), so the peak memory printed is the host's alone. A full 8 MiB read takes about three
// minutes of wire time at 460800 baud.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "device/runner/runner.h"
#include "device/session/serial_device.h"
#include "factory/factory.h"
#include "firmware/sha256.h"
#include "flasher/device_runner.h"
#include "flasher/manager.h"
#include "sim/firmware_like.h"

namespace {

using bench::CountingPort;
using bench::Wire;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One stage change seen during a job.
struct Mark {
  std::string stage;
  Clock::time_point at;
  double ideal;
};

// The device runner, with the time and wire position of every stage change recorded.
class MarkingRunner : public flasher::Runner {
 public:
  MarkingRunner(device::Runner r, const Wire& wire) : inner_(std::move(r)), wire_(wire) {}

  util::Status Flash(const util::Context& ctx, const device::Request& r, const device::Emit& emit) override {
    return inner_.Flash(ctx, r, wrap(emit));
  }
  util::Status Restore(const util::Context& ctx, const device::Request& r, const device::Emit& emit,
                       std::shared_ptr<device::StopSignal> stop) override {
    return inner_.Restore(ctx, r, wrap(emit), std::move(stop));
  }
  std::vector<Mark> Marks() {
    std::lock_guard lock(mu_);
    return marks_;
  }

 private:
  device::Emit wrap(const device::Emit& emit) {
    return [this, emit](const device::Event& e) {
      if (e.Type == device::EventType::Stage || e.Type == device::EventType::Complete) {
        std::lock_guard lock(mu_);
        marks_.push_back(
            Mark{e.Type == device::EventType::Stage ? std::string(device::Name(e.Stage)) : "complete", Clock::now(), wire_.ideal()});
      }
      emit(e);
    };
  }

  flasher::DeviceRunner inner_;
  const Wire& wire_;
  std::mutex mu_;
  std::vector<Mark> marks_;
};

// A play image: an application header with one segment and its checksum, then code-like bytes.
std::vector<unsigned char> playImage(size_t n) {
  std::vector<unsigned char> b(24, 0);
  b[0] = 0xE9;
  b[1] = 1;
  b[2] = 2;
  b[3] = 0x3F;
  b[12] = 5;  // ESP32-C3
  const uint32_t len = 256;
  uint32_t addr = 0x3FC80000;
  for (int i = 0; i < 4; i++) b.push_back(static_cast<unsigned char>(addr >> (8 * i)));
  for (int i = 0; i < 4; i++) b.push_back(static_cast<unsigned char>(len >> (8 * i)));
  unsigned char sum = 0xEF;
  for (uint32_t i = 0; i < len; i++) {
    b.push_back(static_cast<unsigned char>(i * 13 + 1));
    sum ^= b.back();
  }
  b.resize(b.size() / 16 * 16 + 16, 0);
  b.back() = sum;
  auto rest = simtest::FirmwareLike(n - b.size(), 7);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

struct Bench {
  std::string exe;
  fs::path work;
  std::string factorySet;
};

// Runs one job on a fresh gadget and prints its figures; false when it did not end done.
bool runJob(const Bench& b, const char* name, const std::vector<std::string>& dataStages,
            const std::function<util::Status(flasher::Manager&, const std::string& port)>& start) {
  bench::GadgetProcess g;
  if (!g.Start(b.exe)) {
    std::fprintf(stderr, "could not start %s\n", b.exe.c_str());
    return false;
  }
  Wire wire;
  device::SessionOptions options;
  options.open = [&wire](const std::string& path, int baud) -> util::Result<std::unique_ptr<esp::Port>> {
    auto p = TRY(esp::OpenSerial(path, baud));
    return std::unique_ptr<esp::Port>(std::make_unique<CountingPort>(std::move(p), wire));
  };
  options.usbJTAG = [](const std::string&) { return false; };  // the gadget's link is a USB-UART bridge
  device::Runner r;
  r.Connect = [options](const std::string& path, device::ConnectMode mode, int attempts, const device::LogFn& log) {
    return device::ConnectSerialWith(path, mode, attempts, log, options);
  };
  std::string path = g.Path();
  r.List = [path]() -> util::Result<std::vector<device::Candidate>> {
    return std::vector<device::Candidate>{{path, "USB JTAG/serial debug unit", device::kEspressifVID, 0x1001, ""}};
  };
  auto runner = std::make_shared<MarkingRunner>(r, wire);
  flasher::Manager m(runner);

  bool peakReset = bench::ResetPeak();
  auto t0 = Clock::now();
  if (auto st = start(m, g.Path()); !st) {
    std::fprintf(stderr, "%s: %s\n", name, st.error().Message().c_str());
    return false;
  }
  while (m.Active()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double wall = seconds(Clock::now() - t0);
  double peak = bench::PeakMiB();
  auto s = m.Snapshot();
  if (s.Stage != device::Stage::Done) {
    std::fprintf(stderr, "%s ended %s: %s %s\n", name, std::string(device::Name(s.Stage)).c_str(), std::string(util::Name(s.ErrorCode)).c_str(),
                 s.Error.c_str());
    return false;
  }

  std::printf("%-8s job   wall %7.2f s  ideal %7.2f s  ratio %.3f  wire %9lld bytes  peak %.1f MiB%s\n", name, wall,
              wire.ideal(), wire.ideal() / wall, static_cast<long long>(wire.bytes()), peak,
              peakReset ? "" : " (process peak, could not reset)");
  // The data stages: each from its stage event to the next one.
  auto marks = runner->Marks();
  for (size_t i = 0; i + 1 < marks.size(); i++) {
    if (std::ranges::find(dataStages, marks[i].stage) == dataStages.end()) continue;
    double w = seconds(marks[i + 1].at - marks[i].at), ideal = marks[i + 1].ideal - marks[i].ideal;
    std::printf("%-8s %-7s wall %7.2f s  ideal %7.2f s  ratio %.3f\n", "", marks[i].stage.c_str(), w, ideal,
                ideal / w);
  }
  std::string stages;
  for (size_t i = 0; i + 1 < marks.size(); i++) {
    stages += fmt::format(" {} {:.1f}s", marks[i].stage, seconds(marks[i + 1].at - marks[i].at));
  }
  std::printf("%-8s stages:%s\n", "", stages.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  std::string jobs = "flash,restore,backup";
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--simgadget=", 12) == 0) {
      b.exe = argv[i] + 12;
    } else if (std::strncmp(argv[i], "--jobs=", 7) == 0) {
      jobs = argv[i] + 7;
    } else {
      std::fprintf(stderr, "usage: device_bench [--jobs=flash,restore,backup] [--simgadget=PATH]\n");
      return 2;
    }
  }
  if (b.exe.empty()) b.exe = bench::DefaultGadget(argv[0]);
  char tmpl[] = "/tmp/device-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  b.work = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{b.work};

  auto set = factory::Extract((b.work / "state").string());
  if (!set) {
    std::fprintf(stderr, "factory set: %s\n", set.error().Message().c_str());
    return 1;
  }
  b.factorySet = *set;
  auto image = playImage(2'600'000);
  const fs::path library = b.work / "library";
  fs::path imagePath = library / "vovud/bench/firmware.bin";
  fs::create_directories(imagePath.parent_path());
  {
    std::ofstream f(imagePath, std::ios::binary);
    f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  std::string digest = firmware::Sha256Hex(image);
  fs::path backups = b.work / "backups";

  std::printf("device job benchmark: 460800 baud, simulated gadget with line-speed timing on a pty\n");
  std::printf("(ideal: every byte on the wire at 10 bits per byte at the rate it crossed; wall includes connecting,\n"
              " the stub upload at 115200 baud and the restart check)\n");
  bool ok = true;
  if (jobs.find("flash") != std::string::npos) {
    ok &= runJob(b, "flash", {"writing"}, [&](flasher::Manager& m, const std::string& port) {
      return m.Start(flasher::Job{.Slug = "bench",
                                  .Port = port,
                                  .Library = library.string(),
                                  .SHA256 = digest,
                                  .Size = static_cast<int64_t>(image.size()),
                                  .BackupDir = backups.string()});
    });
  }
  if (jobs.find("restore") != std::string::npos) {
    ok &= runJob(b, "restore", {"backup", "writing"}, [&](flasher::Manager& m, const std::string&) {
      return m.StartRestore({.FirmwareDir = b.factorySet, .BackupDir = backups.string(), .FullBackup = true});
    });
  }
  if (jobs.find("backup") != std::string::npos) {
    ok &= runJob(b, "backup", {"backup"}, [&](flasher::Manager& m, const std::string&) {
      return m.StartRestore({.BackupDir = backups.string(), .Kind = device::JobKind::Backup});
    });
  }
  std::printf("target: a restore with full backup under 64 MiB peak\n");
  return ok ? 0 : 1;
}
