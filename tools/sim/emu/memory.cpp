/*
 * Backs both SRAM bus windows with one host buffer. Offset maps either bus address to the same
 * offset. Ptr checks the whole range. Load32 and Store32 go through Ptr, so outside SRAM a load
 * gives 0 and a store does nothing.
 */
#include "sim/emu/memory.h"

#include <cstring>
#include <new>

namespace sim::emu {

Sram::Sram() : mem_(static_cast<unsigned char*>(std::aligned_alloc(4096, kSramSize))) {
  if (!mem_) throw std::bad_alloc();
  // Power-on SRAM is not zero; a pattern shows up uninitialised reads.
  for (uint32_t i = 0; i < kSramSize; i++) mem_.get()[i] = static_cast<unsigned char>(0xA5 ^ (i * 7));
}

int64_t Sram::Offset(uint32_t addr) {
  // Checks addr against the base before subtracting, so the unsigned difference cannot wrap.
  if (addr >= kSramData && addr - kSramData < kSramSize) return addr - kSramData;
  if (addr >= kSramInstr && addr - kSramInstr < kSramSize) return addr - kSramInstr;
  return -1;
}

unsigned char* Sram::Ptr(uint32_t addr, uint32_t len) {
  int64_t off = Offset(addr);
  // Summed in 64 bits so a huge len cannot wrap past the check.
  if (off < 0 || static_cast<uint64_t>(off) + len > kSramSize) return nullptr;
  return mem_.get() + off;
}

uint32_t Sram::Load32(uint32_t addr) {
  const unsigned char* p = Ptr(addr, 4);
  if (!p) return 0;
  uint32_t v;  // the host is little-endian like the chip
  std::memcpy(&v, p, 4);
  return v;
}

void Sram::Store32(uint32_t addr, uint32_t v) {
  if (unsigned char* p = Ptr(addr, 4)) std::memcpy(p, &v, 4);
}

}  // namespace sim::emu
