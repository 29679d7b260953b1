#pragma once
// A restore or backup job against the simulated gadget in this process: the runner's Connect
// hook opens the gadget's link, its List hook stands in for USB enumeration, and the capture
// pulse goes to the same link. Folders live under a fresh temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "device/restore/restore_job.h"
#include "device/session/serial_device.h"
#include "factory/factory.h"
#include "sim/gadget.h"
#include "support/image_pattern.h"
#include "util/coded_error.h"

namespace restoretest {

// The code a failed job or step carries, "" for success and "(none)" for an uncoded error.
inline std::string codeOf(const util::Error& e) {
  auto* c = e.As<util::CodedError>();
  return c ? std::string(util::Name(c->Code)) : "(none)";
}
inline std::string codeOf(const util::Status& st) { return st ? "" : codeOf(st.error()); }

using namespace std::chrono_literals;
using device::Candidate;
using device::Event;

inline const Candidate kGadgetPort{"/dev/cu.usbmodem1101", "USB JTAG/serial debug unit", 0x303A, 0x1001, "58:CF:79"};

// A fresh folder that goes away with the test.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::path(testing::TempDir()) / "restore-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (std::filesystem::path(path) / name).string(); }
  std::string path;
};

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline esp::Bytes readBytes(const std::string& path) {
  std::string s = readText(path);
  return {s.begin(), s.end()};
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Whether text has the shape, where each '#' stands for one decimal digit and every other
// character for itself.
inline bool shaped(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); i++) {
    bool ok = shape[i] == '#' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Every event a job emits, in order.
struct Recorder {
  std::vector<Event> events;
  std::function<void(const Event&)> also;  // sees each event as it comes, on the job thread

  device::Emit emit() {
    return [this](const Event& e) {
      events.push_back(e);
      if (also) also(e);
    };
  }
  std::vector<std::string> of(device::EventType type, std::string Event::*field) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Type == type) out.push_back(e.*field);
    }
    return out;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Type == device::EventType::Stage) out.emplace_back(device::Name(e.Stage));
    }
    return out;
  }
  std::vector<std::string> hints() const { return of(device::EventType::Hint, &Event::Code); }
  std::vector<std::string> logs() const { return of(device::EventType::Log, &Event::Message); }
  // Whether a log event ends with this text (job lines begin with their time).
  bool logged(const std::string& text) const {
    for (const auto& m : logs()) {
      if (m.size() >= text.size() && m.compare(m.size() - text.size(), text.size(), text) == 0) return true;
    }
    return false;
  }
  int count(device::EventType type) const {
    return static_cast<int>(std::ranges::count_if(events, [&](const Event& e) { return e.Type == type; }));
  }
};

// The simulated gadget with its whole flash filled with a known pattern and an identity area
// that holds keys.
inline sim::Config gadgetConfig(sim::Config c, sim::Link link) {
  c.lineTiming = false;
  c.link = link;
  c.startMode = sim::Mode::Firmware;
  return c;
}

using testsupport::ImagePattern;

inline esp::Bytes keysArea() {
  esp::Bytes area = ImagePattern(factory::CardIDEnd - factory::CardIDStart, 43);
  const std::string text = "ProductKey=a1;DeviceKey=b2;DeviceSecret=c3";
  std::copy(text.begin(), text.end(), area.begin() + 64);
  return area;
}

struct Rig {
  // The chip's own USB port by default, as the device search expects; a USB-to-UART bridge
  // resets faster, for jobs on a named port.
  explicit Rig(sim::Config cfg = {}, sim::Link link = sim::Link::UsbJtag) : gadget(gadgetConfig(std::move(cfg), link)) {
    gadget.WriteFlash(0, ImagePattern(gadget.config().flashSize, 42));
    gadget.WriteFlash(factory::CardIDStart, keysArea());
    options.open = [this](const std::string& path, int) -> util::Result<std::unique_ptr<esp::Port>> {
      // Once a session has run, the port stays away unless the gadget sits in download mode, as
      // if it were re-enumerating: the restart check then ends without a slow handshake.
      auto mode = gadget.CurrentMode();
      bool away = connected && mode != sim::Mode::Bootloader && mode != sim::Mode::Stub;
      if (path != kGadgetPort.Device || away) {
        return util::Fail(util::Errorf("open {}: no such file or directory", path));
      }
      return gadget.OpenPort();
    };
    options.usbJTAG = [link](const std::string&) { return link == sim::Link::UsbJtag; };
    options.settle = 5ms;
    options.reopenWindow = 30ms;
    options.reopenRetry = 5ms;
    runner.Connect = [this](const std::string& path, device::ConnectMode mode, int attempts, const device::LogFn& log) {
      auto dev = device::ConnectSerialWith(path, mode, attempts, log, options);
      if (dev) connected = true;
      return dev;
    };
    runner.List = [this]() -> util::Result<std::vector<Candidate>> { return ports(); };
  }

  device::Request request(device::JobKind kind = device::JobKind::Restore) const {
    return device::Request{.Kind = kind, .BackupDir = backupDir.path, .FirmwareDir = firmwareDir};
  }

  // The job the runner's Restore builds, with the pulse going to the simulated link.
  device::restoreJob job(const device::Request& r) {
    auto j = device::restoreJob::make(runner, util::Context::Background(), r, recorder.emit(), stop);
    j.capture = [this](const Candidate& c) {
      captures++;
      lastCapture = std::chrono::steady_clock::now();
      return device::quickBootloaderResetWith(c, options);
    };
    return j;
  }

  // The one job folder under the backup folder.
  std::string jobFolder() const {
    for (const auto& e : std::filesystem::directory_iterator(backupDir.path)) {
      if (e.is_directory()) return e.path().string();
    }
    return {};
  }

  sim::Gadget gadget;
  device::SessionOptions options;
  device::Runner runner;
  // The listed ports; the gadget's port is always there unless a test says otherwise.
  std::function<std::vector<Candidate>()> ports = [] { return std::vector<Candidate>{kGadgetPort}; };
  TempDir stateDir;
  TempDir backupDir;
  std::string firmwareDir = factory::Extract(stateDir.path).value();
  Recorder recorder;
  std::shared_ptr<device::StopSignal> stop = std::make_shared<device::StopSignal>();
  std::atomic<int> captures = 0;
  std::atomic<bool> connected = false;
  std::chrono::steady_clock::time_point lastCapture{};
};

}  // namespace restoretest
