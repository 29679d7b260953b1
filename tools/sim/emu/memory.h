#pragma once
// SRAM1 of the emulated chip: one buffer seen at its data-bus and its instruction-bus address
// (ESP32-C3 TRM, System and Memory), so code written through one view runs from the other.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace sim::emu {

inline constexpr uint32_t kSramData = 0x3FC80000;   // data bus
inline constexpr uint32_t kSramInstr = 0x40380000;  // instruction bus, same memory
inline constexpr uint32_t kSramSize = 0x60000;      // up to 0x3FCE0000
// The ROM download mode's own buffers, stack and data: 0x3FCCAE00 up to the end.
inline constexpr uint32_t kRomReserved = 0x3FCCAE00;
// The stack the ROM hands over on (its top).
inline constexpr uint32_t kRomStackTop = 0x3FCDE710;

class Sram {
 public:
  Sram();
  // Host pointer to [addr, addr + len) at either bus address; null when any byte is outside
  // (len 0 still needs a valid address).
  unsigned char* Ptr(uint32_t addr, uint32_t len);
  std::span<unsigned char> Whole() { return {mem_.get(), kSramSize}; }
  // Offset into SRAM of a bus address, or -1.
  static int64_t Offset(uint32_t addr);

  uint32_t Load32(uint32_t addr);  // 0 outside
  void Store32(uint32_t addr, uint32_t v);  // ignored outside

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> mem_;
};

}  // namespace sim::emu
