/*
 * Keeps the flash contents in one byte vector, and checks every chip operation for bounds and
 * alignment before touching it under the mutex. Erase and program record their range through log,
 * which Log and Touched read. Peek and Poke clamp at the end of the flash instead of failing, and
 * they leave the log alone.
 */
#include "sim/flash.h"

#include <algorithm>
#include <cstring>

namespace sim {

Flash::Flash(uint32_t size, uint32_t jedec) : size_(size), jedec_(jedec), mem_(size, 0xFF) {}

util::Status Flash::inRange(uint32_t addr, size_t len) const {
  // The sum is done in 64 bits so a range near the top of the address space cannot wrap:
  // 0xFFFFFFF0 + 0x20 is rejected rather than seen as 0x10.
  if (uint64_t{addr} + len > size_) {
    return util::Fail(util::Errorf("flash range 0x{:x}+0x{:x} beyond the 0x{:x}-byte flash", addr, len, size_));
  }
  return {};
}

// Called with mu_ held. The last entry grows only when the new range has the same kind and starts
// exactly where that entry ends. So erasing 0x0 and then 0x1000 gives one 0x2000-byte erase, while
// a write between them, or a lower address, starts a new entry.
void Flash::log(FlashOp::Kind kind, uint32_t addr, uint32_t len) {
  if (!log_.empty() && log_.back().kind == kind && log_.back().addr + log_.back().len == addr) {
    log_.back().len += len;
    return;
  }
  log_.push_back(FlashOp{kind, addr, len});
}

util::Status Flash::Read(uint32_t addr, std::span<unsigned char> out) const {
  TRY(inRange(addr, out.size()));
  std::lock_guard lk(mu_);
  std::memcpy(out.data(), mem_.data() + addr, out.size());
  return {};
}

util::Status Flash::EraseSector(uint32_t addr) {
  if (addr % kSectorSize != 0) return util::Fail(util::Errorf("erase at 0x{:x}: not sector-aligned", addr));
  TRY(inRange(addr, kSectorSize));
  std::lock_guard lk(mu_);
  std::memset(mem_.data() + addr, 0xFF, kSectorSize);
  log(FlashOp::Kind::Erase, addr, kSectorSize);
  return {};
}

util::Status Flash::Program(uint32_t addr, std::span<const unsigned char> data) {
  if (addr % 4 != 0 || data.size() % 4 != 0) {
    return util::Fail(util::Errorf("write 0x{:x}+0x{:x}: not 4-byte aligned", addr, data.size()));
  }
  TRY(inRange(addr, data.size()));
  if (data.empty()) return {};
  std::lock_guard lk(mu_);
  unsigned char* p = mem_.data() + addr;
  // The AND models NOR programming: bits only go from 1 to 0, so writing 0x0F over 0xF0 leaves
  // 0x00 until the sector is erased.
  for (size_t i = 0; i < data.size(); i++) p[i] &= data[i];
  log(FlashOp::Kind::Write, addr, static_cast<uint32_t>(data.size()));
  return {};
}

Bytes Flash::Peek(uint32_t addr, uint32_t len) const {
  std::lock_guard lk(mu_);
  if (addr >= size_) return {};
  len = std::min<uint32_t>(len, size_ - addr);
  return Bytes(mem_.begin() + addr, mem_.begin() + addr + len);
}

void Flash::Poke(uint32_t addr, std::span<const unsigned char> data) {
  std::lock_guard lk(mu_);
  if (addr >= size_) return;
  size_t n = std::min<size_t>(data.size(), size_ - addr);
  std::memcpy(mem_.data() + addr, data.data(), n);
}

std::vector<FlashOp> Flash::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

void Flash::ClearLog() {
  std::lock_guard lk(mu_);
  log_.clear();
}

bool Flash::Touched(uint32_t begin, uint32_t end) const {
  std::lock_guard lk(mu_);
  return std::any_of(log_.begin(), log_.end(), [&](const FlashOp& op) {
    return uint64_t{op.addr} < end && uint64_t{op.addr} + op.len > begin;
  });
}

}  // namespace sim
