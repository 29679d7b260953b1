#pragma once
// The simulated chip as a program running on it sees it.
//
// The chip core runs one program at a time on its own thread: the ROM bootloader model, or,
// after the ROM was told to leave RAM download mode with an entry address, a stub program made
// by the gadget's stub factory from the uploaded RAM image. A program talks to the host only
// through ChipIO: the UART wire (line-timed), the flash, the register space the ROM serves and
// the RAM image. When the chip is reset (modem lines, watchdog, a test) every blocking ChipIO
// call fails with ErrChipReset and the program must return promptly; the core then boots the
// chip into the mode the reset selected.
//
// A stub program plugs in through StubFactory: the built-in C++ model (StubKind::Model) or any
// other, e.g. one that runs the real stub binary in an emulated CPU and maps its UART FIFO
// registers onto Read/Write and its ROM flash calls onto the Flash* operations below.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "util/error.h"

namespace sim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// The chip was reset or restarted: the running program must end.
inline constexpr util::Sentinel ErrChipReset{"chip was reset"};

inline constexpr uint32_t kSectorSize = 4096;

// What the chip is doing.
enum class Mode {
  Reset,       // held in reset (EN low): deaf and mute
  Firmware,    // running its application: ignores the protocol, may print boot text
  Bootloader,  // ROM serial bootloader
  Stub,        // a stub program uploaded to RAM and started
  Silent,      // left the bootloader after a watchdog restart (or a crashed stub): answers nothing
};

const char* ModeName(Mode m);

// One segment the ROM loaded into RAM ("enter RAM download mode" then its blocks).
struct RamSegment {
  uint32_t Addr = 0;
  Bytes Data;
};

// The image the ROM was told to start.
struct RamImage {
  std::vector<RamSegment> Segments;  // in upload order
  uint32_t Entry = 0;
};

class FaultInjector;

// The chip's side of everything, as one program sees it. Called only from the chip thread,
// except where noted.
class ChipIO {
 public:
  virtual ~ChipIO() = default;

  // --- UART towards the host ---
  // Waits until at least one received byte is there or the deadline passes (then 0 bytes, no
  // error). Bytes the host sent at a rate other than BaudRate() arrive corrupted.
  // Fails with ErrChipReset once the chip was reset.
  virtual util::Result<size_t> Read(std::span<unsigned char> buf, Clock::time_point deadline) = 0;
  // Queues bytes for sending at BaudRate(); blocks while the transmit FIFO is full, so it
  // returns about when all but the last FIFO's worth are on the wire. Fails with ErrChipReset.
  virtual util::Status Write(std::span<const unsigned char> data) = 0;
  // Blocks until every queued byte has left the transmitter. Fails with ErrChipReset.
  virtual util::Status WaitTxIdle() = 0;
  // The chip-side UART rate; changing it affects bytes sent and received from now on (bytes
  // still in the transmitter go out at the new rate, as on a real UART: wait for idle first).
  virtual int BaudRate() const = 0;
  virtual void SetBaudRate(int baud) = 0;
  // True once the chip was reset; the program should return. Any thread.
  virtual bool ResetPending() const = 0;

  // --- SPI flash (data as the chip sees it; every erase and write is logged for tests) ---
  virtual uint32_t FlashSize() const = 0;
  // Any range inside the flash.
  virtual util::Status FlashRead(uint32_t addr, std::span<unsigned char> out) = 0;
  // Sets one 4096-byte sector to 0xFF; addr must be sector-aligned.
  virtual util::Status FlashEraseSector(uint32_t addr) = 0;
  // NOR programming: clears bits only (flash &= data); addr and length 4-byte aligned.
  virtual util::Status FlashWrite(uint32_t addr, std::span<const unsigned char> data) = 0;

  // --- registers the ROM serves: eFuse words, chip magic at 0x40001000, SPI1 (JEDEC read),
  // RTC watchdog and super watchdog (with their write-protect keys). Unmapped reads give 0,
  // unmapped writes are ignored. Arming the RTC watchdog restarts the chip when it expires. ---
  virtual uint32_t ReadReg(uint32_t addr) = 0;
  virtual void WriteReg(uint32_t addr, uint32_t value) = 0;

  // The image the ROM loaded and was told to start.
  virtual const RamImage& Ram() const = 0;

  // Restarts the chip into `mode` (a stub's reboot request, a crash): ResetPending() turns
  // true and the program should return.
  virtual void Restart(Mode mode) = 0;

  // Faults set by tests; a program may consult them (the model stub does).
  virtual FaultInjector& Faults() = 0;
};

// One program running on the chip.
class Program {
 public:
  virtual ~Program() = default;
  // Runs until the chip is reset (ChipIO calls fail with ErrChipReset) or the program has
  // nothing more to do. A program that returns without a reset leaves the chip hung (Silent).
  // A started stub sends its "OHAI" frame itself.
  virtual void Run(ChipIO& io) = 0;
};

// Makes the stub program for an uploaded image; an error means the chip crashed on start
// (it then answers nothing until reset).
using StubFactory = std::function<util::Result<std::unique_ptr<Program>>(const RamImage& image)>;

enum class StubKind {
  Model,   // the built-in C++ stub model: accepts any image, carries the fault injection
  Custom,  // Config::stubFactory
};

}  // namespace sim
