/*
 * Brings up a chip session. Connect cycles through reset strategies and sync attempts, and sync
 * notes whether a flasher stub already answers. afterConnect then adopts that stub, or turns the
 * watchdogs off on a USB serial/JTAG port. WatchdogReset arms the RTC watchdog for the serial
 * device's restart path.
 */
#include <thread>

#include "esp/loader.h"
#include "esp/opcodes.h"

namespace esp {

using std::chrono::milliseconds;

namespace {
// RTC_CNTL watchdog registers and their write-protect keys, as published for the ESP32-C3.
constexpr uint32_t kRtcWdtConfig0 = 0x60008090;
constexpr uint32_t kRtcWdtConfig1 = 0x60008094;
constexpr uint32_t kRtcWdtProtect = 0x600080A8;
constexpr uint32_t kRtcWdtKey = 0x50D83AA1;
constexpr uint32_t kSwdConfig = 0x600080AC;
constexpr uint32_t kSwdProtect = 0x600080B0;
constexpr uint32_t kSwdKey = 0x8F1D312A;
constexpr uint32_t kSwdAutoFeed = 0x80000000;
}  // namespace

util::Status Loader::sync() {
  Bytes data = {0x07, 0x07, 0x12, 0x20};
  data.resize(36, 0x55);
  auto first = TRY(command(op::Sync, data, 0, milliseconds(100)));
  // The stub counts as seen only when the first reply and every drained reply carry value 0.
  // Draining stops at the first failed read.
  bool stubSeen = first.Value == 0;
  for (int i = 0; i < 7; i++) {
    auto extra = response(0, milliseconds(100));
    if (!extra) break;
    stubSeen = stubSeen && extra->Value == 0;
  }
  stubDetected_ = stubSeen;
  return {};
}

util::Status Loader::Connect(const std::vector<Reset>& resets, int attempts) {
  util::Error last = ErrTimeout;
  for (int i = 0; i < attempts; i++) {
    // Strategies rotate by attempt, so two strategies over five attempts run 0, 1, 0, 1, 0. Each
    // attempt then tries sync five times, 50 ms apart, and zero attempts return the wrapped
    // ErrTimeout.
    if (!resets.empty()) resets[static_cast<size_t>(i) % resets.size()](*port_);
    flushInput();
    for (int k = 0; k < 5; k++) {
      flushInput();
      auto st = sync();
      if (st) return afterConnect();
      last = st.error();
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  return util::Fail(util::Wrapf(std::move(last), "failed to connect to the chip"));
}

util::Status Loader::afterConnect() {
  if (stubDetected_) {
    stub_ = true;
    logf("Flasher stub is already running");
    return {};
  }
  if (USB) return disableWatchdogs();
  return {};
}

util::Status Loader::disableWatchdogs() {
  // Each group unlocks its registers with the key, writes, and locks them again by writing 0. The
  // SWD config is read first so that only the auto-feed bit is added.
  TRY(WriteReg(kRtcWdtProtect, kRtcWdtKey));
  TRY(WriteReg(kRtcWdtConfig0, 0));
  TRY(WriteReg(kRtcWdtProtect, 0));
  TRY(WriteReg(kSwdProtect, kSwdKey));
  uint32_t swd = TRY(ReadReg(kSwdConfig));
  TRY(WriteReg(kSwdConfig, swd | kSwdAutoFeed));
  TRY(WriteReg(kSwdProtect, 0));
  return {};
}

util::Status Loader::WatchdogReset() {
  TRY(WriteReg(kRtcWdtProtect, kRtcWdtKey));
  TRY(WriteReg(kRtcWdtConfig1, 2000));
  TRY(WriteReg(kRtcWdtConfig0, 0xD0000102));
  TRY(WriteReg(kRtcWdtProtect, 0));
  std::this_thread::sleep_for(milliseconds(500));
  return {};
}

}  // namespace esp
