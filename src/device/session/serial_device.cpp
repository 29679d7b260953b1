/*
 * Implements the Device interface over an esp::Loader. Connecting opens the port at 115200 baud
 * and runs the handshake, with or without reset pulses. Flash, register and identity calls pass
 * straight to the loader, and Close may come from both the job and the deadline watcher but acts
 * once. Reset restarts the gadget, then reopens the path with a short-lived probe loader to see
 * whether the ROM bootloader still answers. If it does, Reset tries one more restart before it
 * fails.
 */
#include "device/session/serial_device.h"

#include <atomic>
#include <thread>


namespace device {

namespace {

using Clock = std::chrono::steady_clock;

class serialDevice final : public Device {
 public:
  serialDevice(std::unique_ptr<esp::Loader> l, std::string path, SessionOptions opt)
      : l_(std::move(l)), path_(std::move(path)), opt_(std::move(opt)) {}
  ~serialDevice() override { (void)Close(); }  // teardown

  util::Result<std::string> Chip() override { return l_->Chip(); }
  util::Result<std::string> MAC() override { return l_->MAC(); }
  util::Result<esp::SecurityFlags> Security() override { return l_->Security(); }
  util::Result<std::string> MD5(uint32_t offset, uint32_t size) override { return l_->FlashMD5(offset, size); }
  util::Result<esp::Bytes> Read(uint32_t offset, uint32_t size, esp::Progress progress) override {
    return l_->ReadFlash(offset, size, std::move(progress));
  }
  util::Status Write(const std::vector<esp::Segment>& segments, esp::Progress progress) override {
    return l_->WriteFlash(segments, std::move(progress));
  }

  util::Status Close() override {
    // The deadline watcher and the job thread may both get here; only one closes the port.
    if (closed_.exchange(true)) return {};
    return l_->Close();
  }

  util::Result<int64_t> Prepare(int baud) override {
    TRY(l_->RunStub());
    auto id = TRY(l_->FlashSize());
    std::string name = esp::SizeName(id.Size);
    log(fmt::format("Flash ID {:06x}, size {}", id.Jedec, name.empty() ? "unknown" : name));
    // An unidentified size returns 0 before the flash is attached or the rate is changed, so the
    // session stays at its current rate.
    if (id.Size == 0) return int64_t{0};
    TRY(l_->AttachFlash(id.Size));
    // A new rate is asked for only when one is given and it differs from the port's. A refused
    // change is only logged, and the session carries on at the old rate.
    if (baud != 0 && baud != l_->port().BaudRate()) {
      if (auto st = l_->ChangeBaud(baud); !st) log(fmt::format("Keeping 115200 baud: {}", st.error()));
    }
    return id.Size;
  }

  util::Status Reset() override {
    l_->HardReset();
    (void)Close();  // restarting
    // With no path there is nothing to reopen, so the restart counts as done.
    if (path_.empty()) return {};
    auto probe = romStillThere();
    if (!probe) {
      log("Device restarted");
      return {};
    }
    log("Still in download mode; restarting with the watchdog");
    // A failed watchdog reset falls back to a second hard reset before the last probe.
    if (!probe->WatchdogReset()) probe->HardReset();
    (void)probe->Close();  // probe
    probe = romStillThere();
    if (!probe) {
      log("Device restarted");
      return {};
    }
    (void)probe->Close();  // probe
    log("The device is still in download mode after two resets");
    return util::Fail(util::Errorf("the device did not restart by itself; unplug and replug USB"));
  }

 private:
  void log(const std::string& line) {
    if (l_->Log) l_->Log(line);
  }

  // A probe loader when the ROM bootloader still answers on the path.
  std::unique_ptr<esp::Loader> romStillThere() {
    // With the default options this waits 1.5 s, then retries opening every 200 ms for up to 5 s.
    // A port that never reopens, or one that opens but fails two handshakes without reset pulses,
    // means the bootloader is gone.
    std::this_thread::sleep_for(opt_.settle);
    const auto deadline = Clock::now() + opt_.reopenWindow;
    for (;;) {
      auto port = opt_.open(path_, 115200);
      if (!port) {
        if (Clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(opt_.reopenRetry);
        continue;
      }
      auto probe = std::make_unique<esp::Loader>(std::move(*port), nullptr);
      probe->USB = l_->USB;
      if (!probe->Connect({}, 2)) {
        (void)probe->Close();  // probe
        return nullptr;
      }
      return probe;
    }
  }

  std::unique_ptr<esp::Loader> l_;
  std::string path_;
  SessionOptions opt_;
  std::atomic<bool> closed_ = false;
};

}  // namespace

util::Result<std::unique_ptr<Device>> ConnectSerialWith(const std::string& path, ConnectMode mode,
                                                        int attempts, const LogFn& log, SessionOptions opt) {
  auto port = TRY(opt.open(path, 115200));
  auto l = std::make_unique<esp::Loader>(std::move(port), log);
  // A hook in the options takes precedence over the port listing. The listing lookup also answers
  // true when the listing fails or the path is not in it.
  l->USB = opt.usbJTAG ? opt.usbJTAG(path) : isUSBJTAG(path);
  std::vector<esp::Reset> resets;
  // NoReset leaves the list empty, so Connect only retries the handshake.
  if (mode == ConnectMode::DefaultReset) resets = esp::DefaultResets(l->USB);
  if (auto st = l->Connect(resets, attempts); !st) {
    (void)l->Close();  // probe
    return util::Fail(std::move(st).error());
  }
  return std::unique_ptr<Device>(std::make_unique<serialDevice>(std::move(l), path, std::move(opt)));
}

bool quickBootloaderResetWith(const Candidate& c, const SessionOptions& opt) {
  auto port = opt.open(c.Device, 115200);
  if (!port) return false;
  (void)(*port)->SetReadTimeout(std::chrono::milliseconds(100));  // best-effort
  // A 5 ms pulse whose outcome is not checked, so true means only that the port opened.
  esp::USBJTAGReset(std::chrono::milliseconds(5))(**port);
  (void)(*port)->Close();  // pulse-only
  return true;
}

bool quickBootloaderReset(const Candidate& c) { return quickBootloaderResetWith(c, SessionOptions{}); }

util::Result<std::unique_ptr<Device>> ConnectSerial(const std::string& path, ConnectMode mode, int attempts,
                                                    const LogFn& log) {
  return ConnectSerialWith(path, mode, attempts, log, SessionOptions{});
}

}  // namespace device
