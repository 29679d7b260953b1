#pragma once
// The register space the ROM serves: eFuse words (MAC, secure boot, flash-encryption counter),
// the chip magic, the SPI1 registers enough for a user command such as the JEDEC read, and the
// RTC watchdog and super watchdog with their write-protect keys. Thread-safe.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "sim/chip.h"

namespace sim {

namespace reg {
inline constexpr uint32_t kChipMagic = 0x40001000;
inline constexpr uint32_t kEfuseMacLow = 0x60008844;
inline constexpr uint32_t kEfuseMacHigh = 0x60008848;
inline constexpr uint32_t kEfuseSecureBoot = 0x60008838;  // bit 20
inline constexpr uint32_t kEfuseCryptCnt = 0x60008834;    // bits 18..20
inline constexpr uint32_t kSpiCmd = 0x60002000;           // bit 18 starts a user command
inline constexpr uint32_t kSpiUser = 0x60002018;
inline constexpr uint32_t kSpiUser2 = 0x60002020;
inline constexpr uint32_t kSpiMisoLen = 0x60002028;
inline constexpr uint32_t kSpiW0 = 0x60002058;
inline constexpr uint32_t kRtcWdtConfig0 = 0x60008090;
inline constexpr uint32_t kRtcWdtConfig1 = 0x60008094;
inline constexpr uint32_t kRtcWdtFeed = 0x600080A4;
inline constexpr uint32_t kRtcWdtProtect = 0x600080A8;
inline constexpr uint32_t kSwdConfig = 0x600080AC;
inline constexpr uint32_t kSwdProtect = 0x600080B0;
inline constexpr uint32_t kRtcWdtKey = 0x50D83AA1;
inline constexpr uint32_t kSwdKey = 0x8F1D312A;
inline constexpr uint32_t kSpiUsr = 1u << 18;
}  // namespace reg

struct ChipIdentity {
  uint32_t magic = 0x1B31506F;
  std::array<unsigned char, 6> mac{0x58, 0xcf, 0x79, 0x12, 0x34, 0x56};
  bool secureBoot = false;
  unsigned flashCryptCnt = 0;  // 3 bits
  uint32_t jedec = 0x1740C8;
};

class Registers {
 public:
  // `watchdog` is told when the RTC watchdog is armed (the time until it restarts the chip)
  // or disarmed (nullopt).
  Registers(ChipIdentity id, std::function<void(std::optional<Clock::duration>)> watchdog);

  uint32_t Read(uint32_t addr);
  void Write(uint32_t addr, uint32_t value);
  // Power-on values (a chip reset).
  void Reset();
  // RTC slow clock cycles to time: the RTC watchdog counts at about 136 kHz.
  static Clock::duration SlowCycles(uint32_t cycles);

 private:
  void spiUserCommand();
  void rearmWatchdog();

  const ChipIdentity id_;
  const std::function<void(std::optional<Clock::duration>)> watchdog_;
  std::mutex mu_;
  uint32_t spiCmd_ = 0, spiUser_ = 0, spiUser2_ = 0, spiMisoLen_ = 0, spiW0_ = 0;
  int spiBusyReads_ = 0;  // reads of the command register that still show the start bit
  uint32_t wdtConfig0_ = 0, wdtConfig1_ = 0, wdtProtect_ = 0;
  uint32_t swdConfig_ = 0, swdProtect_ = 0;
};

}  // namespace sim
