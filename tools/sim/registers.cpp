/*
 * Keeps the SPI, watchdog and super-watchdog registers as plain words under one mutex, and
 * computes the identity words from the fixed ChipIdentity. Writing the SPI command register with
 * the user bit runs the command at once. Writes to the watchdog configuration or feed register arm
 * or disarm the watchdog through the callback.
 */
#include "sim/registers.h"

namespace sim {

Registers::Registers(ChipIdentity id, std::function<void(std::optional<Clock::duration>)> watchdog)
    : id_(id), watchdog_(std::move(watchdog)) {}

Clock::duration Registers::SlowCycles(uint32_t cycles) {
  // Multiplies in 64 bits before dividing: 136000 cycles give 1 s and 68000 give 0.5 s, and
  // 0xFFFFFFFF cycles times 1e9 still fits.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(uint64_t{cycles} * 1'000'000'000 / 136'000));
}

void Registers::Reset() {
  std::lock_guard lk(mu_);
  spiCmd_ = spiUser_ = spiUser2_ = spiMisoLen_ = spiW0_ = 0;
  spiBusyReads_ = 0;
  wdtConfig0_ = wdtConfig1_ = wdtProtect_ = 0;
  swdConfig_ = swdProtect_ = 0;
}

uint32_t Registers::Read(uint32_t addr) {
  std::lock_guard lk(mu_);
  switch (addr) {
    case reg::kChipMagic: return id_.magic;
    case reg::kEfuseMacLow:
      // With the default MAC 58:cf:79:12:34:56, the low word is 0x79123456 and the high word is
      // 0x58CF.
      return uint32_t{id_.mac[2]} << 24 | uint32_t{id_.mac[3]} << 16 | uint32_t{id_.mac[4]} << 8 | id_.mac[5];
    case reg::kEfuseMacHigh: return uint32_t{id_.mac[0]} << 8 | id_.mac[1];
    case reg::kEfuseSecureBoot: return id_.secureBoot ? 1u << 20 : 0;
    case reg::kEfuseCryptCnt: return (id_.flashCryptCnt & 7u) << 18;
    case reg::kSpiCmd:
      // A user command shows as running for one read, so a host must poll for its end.
      if (spiBusyReads_ > 0 && --spiBusyReads_ == 0) {
        uint32_t v = spiCmd_;
        spiCmd_ &= ~reg::kSpiUsr;
        return v;
      }
      return spiCmd_;
    case reg::kSpiUser: return spiUser_;
    case reg::kSpiUser2: return spiUser2_;
    case reg::kSpiMisoLen: return spiMisoLen_;
    case reg::kSpiW0: return spiW0_;
    case reg::kRtcWdtConfig0: return wdtConfig0_;
    case reg::kRtcWdtConfig1: return wdtConfig1_;
    case reg::kRtcWdtProtect: return wdtProtect_;
    case reg::kSwdConfig: return swdConfig_;
    case reg::kSwdProtect: return swdProtect_;
    default: return 0;
  }
}

void Registers::spiUserCommand() {
  uint8_t cmd = static_cast<uint8_t>(spiUser2_ & 0xFF);
  uint32_t result = 0;
  switch (cmd) {
    case 0x9F: result = id_.jedec & 0xFFFFFF; break;  // read identification
    default: break;                                   // status reads and the rest: 0
  }
  bool misoPhase = (spiUser_ >> 28) & 1;
  if (misoPhase) {
    // The length field holds the bit count minus one: 23 means 24 bits and a mask of 0xFFFFFF. A
    // field of 31 or more skips the mask, which would otherwise shift by 32.
    uint32_t bits = (spiMisoLen_ & 0x3FF) + 1;
    spiW0_ = bits >= 32 ? result : result & ((1u << bits) - 1);
  }
  spiBusyReads_ = 1;
}

void Registers::rearmWatchdog() {
  bool enabled = (wdtConfig0_ >> 31) & 1;
  uint32_t stage0 = (wdtConfig0_ >> 28) & 7;
  // Arms the watchdog only when bit 31 is set and the stage-0 field in bits 28..30 is nonzero,
  // using config 1 as the cycle count.
  if (enabled && stage0 != 0) {
    watchdog_(SlowCycles(wdtConfig1_));
  } else {
    watchdog_(std::nullopt);
  }
}

void Registers::Write(uint32_t addr, uint32_t value) {
  std::lock_guard lk(mu_);
  // Checked before the switch, so a key written to the protect register opens only the writes that
  // come after it. A config 1 write is stored without re-arming.
  bool wdtOpen = wdtProtect_ == reg::kRtcWdtKey;
  switch (addr) {
    case reg::kSpiCmd:
      spiCmd_ = value;
      if (value & reg::kSpiUsr) spiUserCommand();
      return;
    case reg::kSpiUser: spiUser_ = value; return;
    case reg::kSpiUser2: spiUser2_ = value; return;
    case reg::kSpiMisoLen: spiMisoLen_ = value; return;
    case reg::kSpiW0: spiW0_ = value; return;
    case reg::kRtcWdtProtect: wdtProtect_ = value; return;
    case reg::kRtcWdtConfig0:
      if (!wdtOpen) return;
      wdtConfig0_ = value;
      rearmWatchdog();
      return;
    case reg::kRtcWdtConfig1:
      if (wdtOpen) wdtConfig1_ = value;
      return;
    case reg::kRtcWdtFeed:
      if (wdtOpen && (value >> 31)) rearmWatchdog();
      return;
    case reg::kSwdProtect: swdProtect_ = value; return;
    case reg::kSwdConfig:
      if (swdProtect_ == reg::kSwdKey) swdConfig_ = value;
      return;
    default: return;  // eFuse words and the magic are read-only
  }
}

}  // namespace sim
