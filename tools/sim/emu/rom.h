#pragma once
// The ROM functions a flasher stub may call, at their entry addresses (the SDK's ROM linker
// scripts esp32c3.rom.ld and esp32c3.rom.api.ld), carried out in C++ over the simulated chip:
// SPI flash over ChipIO's flash (erase to 0xFF, programming clears bits, 4-byte alignment, the
// chip size the ROM holds), MD5 on the context in chip memory, the inflater over zlib, and the
// UART and system helpers our stub uses. Any other ROM address is a crash.
#include <array>
#include <cstdint>

#include "sim/chip.h"
#include "sim/emu/inflate.h"
#include "sim/emu/memory.h"
#include "sim/emu/report.h"
#include "sim/emu/serial.h"
#include "util/error.h"

namespace sim::emu {

inline constexpr uint32_t kRomBase = 0x40000000;
inline constexpr uint32_t kRomSize = 0x60000;
// Where the emulation keeps the ROM's UartDevice record (inside the ROM's own data).
inline constexpr uint32_t kUartDeviceRecord = 0x3FCDF000;
// Which interface the ROM download mode uses: byte 24 of that record.
inline constexpr uint32_t kBuffUartNoOffset = 24;
inline constexpr unsigned char kIfaceUart0 = 0, kIfaceUsbSerialJtag = 3;
// Chip size the ROM assumes until told otherwise ("set SPI flash parameters").
inline constexpr uint32_t kRomDefaultChipSize = 2u << 20;

class Rom {
 public:
  Rom(ChipIO& io, Sram& ram, Report& report, Uart0& uart);
  // Carries out the ROM function at `pc` with arguments a0..a7; gives a0 on return.
  util::Result<uint32_t> Call(uint32_t pc, const std::array<uint32_t, 8>& a);

 private:
  uint32_t flashErase(uint32_t addr, uint32_t len);
  util::Result<uint32_t> flashWrite(uint32_t dest, uint32_t src, int32_t len);
  util::Result<uint32_t> flashRead(uint32_t src, uint32_t dest, int32_t len);
  util::Result<std::span<unsigned char, 88>> md5Context(uint32_t addr);

  ChipIO& io_;
  Sram& ram_;
  Report& report_;
  Uart0& uart_;
  RomInflater inflater_;
  bool attached_ = false;
  uint32_t chipSize_ = kRomDefaultChipSize;
};

}  // namespace sim::emu
