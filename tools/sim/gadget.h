#pragma once
// The simulated gadget: an ESP32-C3 on a board with a USB serial link, for tests and for the
// simgadget tool. The chip runs on its own threads; the host reaches it through OpenPort (an
// esp::Port in this process) or through a PtyServer. Tests steer and inspect it directly.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "esp/port.h"
#include "sim/board.h"
#include "sim/chip.h"
#include "sim/faults.h"
#include "sim/flash.h"
#include "sim/registers.h"

namespace sim {

struct Config {
  uint32_t flashSize = 8u << 20;
  uint32_t jedec = 0x1740C8;  // manufacturer 0xC8, type 0x40, capacity 0x17 (8 MiB)
  // Each byte takes 10 bits at the current rate; off, bytes arrive at once (fast tests).
  bool lineTiming = true;
  Mode startMode = Mode::Firmware;
  Link link = Link::UartBridge;
  ChipIdentity identity;  // its jedec is taken from `jedec`
  uint32_t chipId = 5;
  std::string romBootText =
      "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\nrst:0x1 (POWERON),boot:0x7 "
      "(DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n";
  std::string firmwareBootText;
  StubKind stub = StubKind::Model;
  StubFactory stubFactory;  // for StubKind::Custom
  Clock::duration rxLatency = std::chrono::microseconds(500);
  Clock::duration enRiseDelay = std::chrono::milliseconds(5);
};

// What most tests want: bytes arrive at once, and the chip starts in `start`.
inline Config Fast(Mode start, Config c = {}) {
  c.lineTiming = false;
  c.startMode = start;
  return c;
}

class Gadget {
 public:
  explicit Gadget(Config cfg = {});
  ~Gadget();
  Gadget(const Gadget&) = delete;
  Gadget& operator=(const Gadget&) = delete;

  // A host-side port onto the board's serial link, opened at 115200 with RTS and DTR
  // de-asserted. Closing it releases any modem line it left asserted.
  std::unique_ptr<esp::Port> OpenPort();

  // --- steering (not counted as resets) ---
  // Restarts the chip straight into `mode` (Bootloader, Firmware, Silent, or Stub with an empty
  // image).
  void Boot(Mode mode);
  void EnterBootloader() { Boot(Mode::Bootloader); }
  void EnterFirmware() { Boot(Mode::Firmware); }

  // --- inspection ---
  Mode CurrentMode() const { return board_->CurrentMode(); }
  bool WaitForMode(Mode m, Clock::duration timeout) const { return board_->WaitForMode(m, timeout); }
  // Resets by the modem lines, the watchdog or the chip itself.
  int ResetCount() const { return board_->ResetCount(); }
  std::vector<ModemEvent> ModemLog() const { return board_->ModemLog(); }
  void ClearModemLog() { board_->ClearModemLog(); }
  int ChipBaud() const { return board_->ChipBaud(); }
  // The image the ROM loaded since the last reset.
  RamImage UploadedImage() const;

  // --- flash ---
  Bytes ReadFlash(uint32_t addr, uint32_t len) const { return flash_.Peek(addr, len); }
  void WriteFlash(uint32_t addr, std::span<const unsigned char> data) { flash_.Poke(addr, data); }
  std::vector<FlashOp> FlashLog() const { return flash_.Log(); }
  void ClearFlashLog() { flash_.ClearLog(); }
  bool FlashTouched(uint32_t begin, uint32_t end) const { return flash_.Touched(begin, end); }

  FaultInjector& Faults() { return faults_; }
  const Config& config() const { return cfg_; }
  // The board, for transports such as PtyServer.
  const std::shared_ptr<Board>& board() const { return board_; }

 private:
  class Io;
  void cpuLoop();
  util::Result<std::unique_ptr<Program>> makeStub();

  const Config cfg_;
  std::shared_ptr<Board> board_;
  Flash flash_;
  Registers regs_;
  FaultInjector faults_;
  mutable std::mutex imageMu_;
  RamImage image_;
  std::jthread timers_;
  std::jthread cpu_;
};

}  // namespace sim
