#pragma once
// The simulated SPI NOR flash: erase sets a sector to 0xFF, programming only clears bits. Every
// erase and program the chip makes is logged (adjacent ranges merged) so tests can assert what
// the host touched; direct test access is not logged. Thread-safe.
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sim/chip.h"

namespace sim {

struct FlashOp {
  enum class Kind { Erase, Write };
  Kind kind;
  uint32_t addr;
  uint32_t len;
  bool operator==(const FlashOp&) const = default;
};

class Flash {
 public:
  // Starts erased (all 0xFF).
  Flash(uint32_t size, uint32_t jedec);

  uint32_t Size() const { return size_; }
  uint32_t Jedec() const { return jedec_; }

  // Chip operations.
  util::Status Read(uint32_t addr, std::span<unsigned char> out) const;
  util::Status EraseSector(uint32_t addr);
  util::Status Program(uint32_t addr, std::span<const unsigned char> data);

  // Test access: plain copies, not logged.
  Bytes Peek(uint32_t addr, uint32_t len) const;
  void Poke(uint32_t addr, std::span<const unsigned char> data);

  std::vector<FlashOp> Log() const;
  void ClearLog();
  // True when any logged erase or write overlaps [begin, end).
  bool Touched(uint32_t begin, uint32_t end) const;

 private:
  util::Status inRange(uint32_t addr, size_t len) const;
  void log(FlashOp::Kind kind, uint32_t addr, uint32_t len);

  const uint32_t size_;
  const uint32_t jedec_;
  mutable std::mutex mu_;
  Bytes mem_;
  std::vector<FlashOp> log_;
};

}  // namespace sim
