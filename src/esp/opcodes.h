#pragma once
// The commands of the ROM bootloader and the flasher stub that the loader sends.
#include <cstdint>

namespace esp::op {

inline constexpr uint8_t MemBegin = 0x05;        // enter RAM download mode
inline constexpr uint8_t MemEnd = 0x06;          // leave it, jumping to an entry point
inline constexpr uint8_t MemData = 0x07;         // one block into RAM
inline constexpr uint8_t Sync = 0x08;
inline constexpr uint8_t WriteReg = 0x09;
inline constexpr uint8_t ReadReg = 0x0A;
inline constexpr uint8_t SpiSetParams = 0x0B;
inline constexpr uint8_t SpiAttach = 0x0D;
inline constexpr uint8_t ChangeBaud = 0x0F;
inline constexpr uint8_t FlashDeflBegin = 0x10;  // begin a compressed flash write
inline constexpr uint8_t FlashDeflData = 0x11;   // one compressed block
inline constexpr uint8_t FlashDeflEnd = 0x12;
inline constexpr uint8_t SpiFlashMD5 = 0x13;
inline constexpr uint8_t GetSecurityInfo = 0x14;
inline constexpr uint8_t ReadFlash = 0xD2;       // the stub's streamed flash read

}  // namespace esp::op
