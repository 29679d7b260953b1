#pragma once
// The board around the chip: the two UART wires, the modem lines with the reset circuit that
// turns them into EN and IO0, and the chip's run state (mode, reset generation, pending boot,
// RTC watchdog deadline). One mutex and one condition variable guard all of it; every waiter
// (host reads and writes, chip reads and writes, the CPU and timer threads) loops on the same
// condition variable. Shared by the gadget and every host-side port, so a port that outlives
// its gadget just hears nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "sim/chip.h"
#include "sim/wire.h"

namespace sim {

// How the host's modem lines reach the chip.
enum class Link {
  UartBridge,  // USB-to-UART bridge with the usual two-transistor auto-reset circuit
  UsbJtag,     // the chip's own USB-JTAG-serial port
};

enum class ModemLine { RTS, DTR };

// One modem-line call made on a host port.
struct ModemEvent {
  Clock::time_point At;
  ModemLine Line;
  bool Level;
};

struct BoardTiming {
  bool lineTiming = true;
  // A reader is woken at a byte's arrival and also gets what follows within this time.
  Clock::duration rxLatency = std::chrono::microseconds(500);
  // Bytes a host write may leave queued before it blocks (the driver's buffer).
  size_t hostTxBuffer = 4096;
  // Bytes a chip write may leave queued before it blocks (the UART transmit FIFO).
  size_t chipTxFifo = 128;
  // From EN released to the chip sampling IO0 (the RC delay on EN).
  Clock::duration enRiseDelay = std::chrono::milliseconds(5);
};

class Board {
 public:
  Board(Link link, BoardTiming timing, Mode startMode, int bootBaud);

  // --- host side ---
  // Bytes that have arrived for the host; waits until `deadline` (then 0) or `stop`. `closed`
  // is polled on every wake-up; a caller that closes notifies through Wake().
  size_t HostRead(std::span<unsigned char> buf, Clock::time_point deadline, const std::function<bool()>& closed);
  // Sends at the host's rate; blocks while more than the driver buffer is queued. Returns
  // false when `closed` turned true first.
  bool HostWrite(std::span<const unsigned char> data, const std::function<bool()>& closed);
  void HostDropInput();
  void SetHostBaud(int baud);
  int HostBaud() const;
  // The host's rate is not visible (a pseudo-terminal): it follows the chip's.
  void SetHostFollowsChip(bool on);
  // Called (under the board lock) whenever bytes are queued for the host.
  void SetHostNotify(std::function<void()> fn);
  // When the next bytes for the host should be delivered (see Wire::DeliveryTime), or max.
  Clock::time_point HostDeliveryTime() const;
  // Host->chip bytes queued and not yet arrived (for a pump that paces its input).
  size_t ChipInFlight() const;
  // `record` false: a level change that is no call (a port closing drops its lines).
  void SetModemLine(ModemLine line, bool level, bool record = true);
  void Wake();

  // --- chip side; `gen` is the reset generation the caller runs in ---
  util::Result<size_t> ChipRead(uint64_t gen, std::span<unsigned char> buf, Clock::time_point deadline);
  util::Status ChipWrite(uint64_t gen, std::span<const unsigned char> data);
  util::Status ChipWaitTxIdle(uint64_t gen);
  int ChipBaud() const;
  void SetChipBaud(int baud);
  bool Stale(uint64_t gen) const;

  // --- run state ---
  // Resets the chip and boots it into `mode` after `delay` (0: at once). `counted` adds to the
  // reset count (hardware resets do; a test putting the chip somewhere directly does not).
  void Reboot(Mode mode, Clock::duration delay, bool counted);
  // The running program moves on without a reset (ROM -> stub, a stub that hung).
  void SetModeInGen(uint64_t gen, Mode mode);
  // Blocks the CPU thread until the chip runs (not held in reset); gives the mode and
  // generation, or nothing when stopping.
  std::optional<std::pair<Mode, uint64_t>> AwaitRunning(uint64_t lastGen, bool& freshBoot);
  Mode CurrentMode() const;
  bool WaitForMode(Mode m, Clock::duration timeout);
  int ResetCount() const;
  std::vector<ModemEvent> ModemLog() const;
  void ClearModemLog();
  // Arms (or with nullopt disarms) the RTC watchdog: when it expires the chip restarts and
  // leaves the bootloader.
  void SetWatchdog(std::optional<Clock::time_point> expiry);
  // Runs the timers (EN rise, watchdog) until stopped.
  void RunTimers(std::stop_token stop);
  void Stop();

  const BoardTiming& Timing() const { return timing_; }

 private:
  void applyLines(Clock::time_point now);
  void rebootLocked(Mode mode, Clock::duration delay, bool counted, Clock::time_point now);
  // On the USB link the set rates mean nothing: every byte moves at USB speed, ungarbled.
  static constexpr int kUsbWireBaud = 10'000'000;
  int wireBaud(int baud) const { return link_ == Link::UsbJtag ? kUsbWireBaud : baud; }
  int hostBaudLocked() const { return hostFollowsChip_ ? chipRate_.Current() : hostRate_.Current(); }
  int hostSendBaud() const { return wireBaud(hostBaudLocked()); }
  const RateHistory& hostReceiveRate() const {
    return link_ == Link::UsbJtag ? usbRate_ : hostFollowsChip_ ? chipRate_ : hostRate_;
  }
  const RateHistory& chipReceiveRate() const { return link_ == Link::UsbJtag ? usbRate_ : chipRate_; }

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  const Link link_;
  const BoardTiming timing_;
  const int bootBaud_;

  Wire toChip_;
  Wire toHost_;
  RateHistory hostRate_;
  RateHistory chipRate_;
  const RateHistory usbRate_{kUsbWireBaud};
  bool hostFollowsChip_ = false;
  std::function<void()> hostNotify_;

  bool rts_ = false;
  bool dtr_ = false;
  bool held_ = false;          // the link holds the chip in reset
  bool downloadLatch_ = false; // USB-JTAG: DTR just before the reset was asserted
  bool sampleIo0_ = false;     // the pending boot reads IO0 (bridge) instead of bootMode_
  std::vector<ModemEvent> modemLog_;

  Mode mode_;
  uint64_t gen_ = 1;
  std::optional<Clock::time_point> bootAt_;
  Mode bootMode_ = Mode::Firmware;
  std::optional<Clock::time_point> watchdogAt_;
  uint64_t timersVersion_ = 0;  // bumped whenever bootAt_ or watchdogAt_ change
  int resets_ = 0;
  bool stopping_ = false;
};

}  // namespace sim
