#pragma once
// End-to-end rig: the job manager over the real device runner, talking to the simulated gadget
// on a pseudo-terminal through the real serial layer. The runner's List hook stands in for USB
// enumeration and its Connect hook only shortens the restart check's waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/runner/runner.h"
#include "device/session/serial_device.h"
#include "factory/factory.h"
#include "fake_runner.h"
#include "firmware/sha256.h"
#include "flasher/device_runner.h"
#include "flasher/manager.h"
#include "image_builder.h"
#include "sim/firmware_like.h"
#include "sim/gadget.h"
#include "sim/pty_server.h"
#include "support/image_pattern.h"

namespace e2e {

// Whether a log line of the job ends with text.
inline bool loggedEnding(const flasher::State& s, const std::string& text) {
  return std::ranges::any_of(s.Logs, [&](const std::string& l) { return l.ends_with(text); });
}

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

inline constexpr uint32_t kCardStart = factory::CardIDStart;
inline constexpr uint32_t kCardEnd = factory::CardIDEnd;
inline constexpr uint32_t kCardLen = kCardEnd - kCardStart;
inline const std::string kMAC = "58:cf:79:12:34:56";

using testsupport::ImagePattern;

// An identity area holding the three key names.
inline Bytes keysArea(uint32_t seed = 43) {
  Bytes area = ImagePattern(kCardLen, seed);
  const std::string text = "ProductKey=a1;DeviceKey=b2;DeviceSecret=c3";
  std::copy(text.begin(), text.end(), area.begin() + 100);
  return area;
}

// A play image of n bytes: a valid bootloader-style image at the start, then code-like bytes.
inline Bytes playImage(size_t n, uint32_t seed = 7) {
  Bytes b = testimage::Image{.segments = {200, 120}}.Build();
  Bytes rest = simtest::FirmwareLike(n - b.size(), seed);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

inline Bytes readBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline std::string readText(const std::filesystem::path& p) {
  Bytes b = readBytes(p);
  return {b.begin(), b.end()};
}

// What the decorated runner saw: every event and the document right after it was folded.
struct Trace {
  std::vector<device::Event> events;
  std::vector<flasher::State> docs;

  // The document's stages in order, repeats dropped.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& d : docs) {
      std::string stage(device::Name(d.Stage));
      if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
  }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& d : docs) out.push_back(d.Percent);
    return out;
  }
  int count(device::EventType type) const {
    int n = 0;
    for (const auto& e : events) n += e.Type == type;
    return n;
  }
};

// Passes every call to the device runner and records what the manager's document becomes after
// each event; `onEvent` lets a test act at a given point of the job (on the job thread).
class TracingRunner : public flasher::Runner {
 public:
  explicit TracingRunner(device::Runner r) : inner_(std::move(r)) {}

  void Attach(const flasher::Manager* m) { manager_ = m; }
  std::function<void(const device::Event&)> onEvent;
  // Called on the job thread once the manager has checked the image, before the job runs.
  std::function<void()> checked;

  // Ends the running job's context now, as its deadline passing would (the manager's deadline
  // itself is the manager's tests' concern); callable from onEvent.
  void EndJobContext() {
    std::lock_guard lock(mu_);
    if (jobCtx_) jobCtx_->Cancel();
  }

  util::Status Flash(const util::Context& ctx, const device::Request& r, const device::Emit& emit) override {
    if (checked) checked();
    begin(ctx);
    return inner_.Flash(*jobContext(), r, wrap(emit));
  }
  util::Status Restore(const util::Context& ctx, const device::Request& r, const device::Emit& emit,
                       std::shared_ptr<device::StopSignal> stop) override {
    begin(ctx);
    return inner_.Restore(*jobContext(), r, wrap(emit), std::move(stop));
  }

  Trace Take() {
    std::lock_guard lock(mu_);
    return std::move(trace_);
  }

 private:
  void begin(const util::Context& ctx) {
    std::lock_guard lock(mu_);
    trace_ = {};
    trace_.docs.push_back(manager_->Snapshot());
    jobCtx_ = ctx.WithCancel();
  }
  std::optional<util::Context> jobContext() {
    std::lock_guard lock(mu_);
    return jobCtx_;
  }
  device::Emit wrap(const device::Emit& emit) {
    return [this, emit](const device::Event& e) {
      emit(e);
      {
        std::lock_guard lock(mu_);
        trace_.events.push_back(e);
        trace_.docs.push_back(manager_->Snapshot());
      }
      if (onEvent) onEvent(e);
    };
  }

  flasher::DeviceRunner inner_;
  const flasher::Manager* manager_ = nullptr;
  std::mutex mu_;
  Trace trace_;
  std::optional<util::Context> jobCtx_;  // the manager's context's child, handed to the job
};

// A pty carries no modem lines to reach the bootloader, so the gadget starts there.
inline sim::Config gadgetConfig(sim::Config c = {}) { return sim::Fast(sim::Mode::Bootloader, std::move(c)); }

struct Setup {
  sim::Config gadget;
  flasher::Deadlines deadlines;
  std::chrono::nanoseconds waitTimeout{};  // the device search; 0: the runner's default
};

// One gadget on a pty, a manager over the real device runner, and a backup folder.
class Rig {
 public:
  explicit Rig(Setup setup = {})
      : gadget(gadgetConfig(std::move(setup.gadget))), pty(sim::PtyServer::Start(gadget.board()).value()) {
    options.usbJTAG = [](const std::string&) { return false; };
    options.settle = 10ms;
    options.reopenWindow = 100ms;
    options.reopenRetry = 10ms;
    device::Runner r;
    r.Connect = [this](const std::string& path, device::ConnectMode mode, int attempts, const device::LogFn& log) {
      if (connectHook) connectHook();
      return device::ConnectSerialWith(path, mode, attempts, log, options);
    };
    r.List = [this]() -> util::Result<std::vector<device::Candidate>> {
      std::lock_guard lock(listMu);
      if (list) return list();
      return std::vector<device::Candidate>{candidate()};
    };
    r.WaitTimeout = setup.waitTimeout;
    runner = std::make_shared<TracingRunner>(r);
    manager = std::make_unique<flasher::Manager>(runner, setup.deadlines);
    runner->Attach(manager.get());
    gadget.WriteFlash(0, ImagePattern(gadget.config().flashSize, 42));
    gadget.WriteFlash(kCardStart, keysArea());
    gadget.ClearFlashLog();
  }
  ~Rig() { manager.reset(); }  // the job thread ends before the gadget goes

  device::Candidate candidate() const {
    return device::Candidate{pty->Path(), "USB JTAG/serial debug unit", device::kEspressifVID, device::kUSBJTAGPID,
                             "58:CF:79:12:34:56"};
  }

  // Puts a play's firmware file into the library and gives the flash job for it.
  flasher::Job flashJob(const Bytes& image) {
    std::filesystem::create_directories(firmwarePath().parent_path());
    testimage::writeFile(firmwarePath(), image);
    return flasher::Job{.Slug = "snake",
                        .Port = pty->Path(),
                        .Library = (dir / "library").string(),
                        .SHA256 = firmware::Sha256Hex(image),
                        .Size = static_cast<int64_t>(image.size()),
                        .BackupDir = backupDir().string()};
  }

  std::filesystem::path backupDir() const { return dir / "backups"; }
  std::filesystem::path firmwarePath() const { return dir / "library/vovud/snake/firmware.bin"; }

  // Runs a job to its end and gives what the runner saw.
  Trace run(const std::function<util::Status()>& start) {
    EXPECT_TRUE(start());
    flashertest::waitEnded(*manager);
    return runner->Take();
  }
  Trace flash(const flasher::Job& job) {
    return run([&] { return manager->Start(job); });
  }
  Trace restore(const flasher::RestoreRequest& job) {
    return run([&] { return manager->StartRestore(job); });
  }

  // The unpacked factory set.
  std::string factorySet() {
    auto folder = factory::Extract((dir / "state").string());
    EXPECT_TRUE(folder) << folder.error().Message();
    return *folder;
  }

  testimage::TempDir dir;
  sim::Gadget gadget;
  std::unique_ptr<sim::PtyServer> pty;
  device::SessionOptions options;
  std::mutex listMu;
  std::function<util::Result<std::vector<device::Candidate>>()> list;  // empty: the gadget's pty alone
  std::function<void()> connectHook;
  std::shared_ptr<TracingRunner> runner;
  std::unique_ptr<flasher::Manager> manager;
};

}  // namespace e2e
