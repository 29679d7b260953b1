#pragma once
// SLIP framing on the chip's side of the wire.
#include <array>
#include <optional>
#include <span>

#include "sim/chip.h"

namespace sim {

inline constexpr unsigned char kSlipEnd = 0xC0;
inline constexpr unsigned char kSlipEsc = 0xDB;

// Appends one frame: 0xC0, the escaped payload, 0xC0. With `badEscape` an escape byte followed
// by an invalid byte is slipped in after the first payload byte.
void SlipEncode(std::span<const unsigned char> payload, Bytes& out, bool badEscape = false);

// Collects frames from the host. A frame with an invalid escape is dropped whole.
class FrameReader {
 public:
  explicit FrameReader(ChipIO& io) : io_(io) { frame_.reserve(20 * 1024); }
  // The next frame into `frame` (true), or false when the deadline passed first. Fails with
  // ErrChipReset.
  util::Result<bool> Next(Bytes& frame, Clock::time_point deadline);

 private:
  ChipIO& io_;
  std::array<unsigned char, 4096> buf_{};
  size_t pos_ = 0, len_ = 0;
  bool inFrame_ = false, escape_ = false;
  Bytes frame_;
};

// Sends frames to the host, committing the frame-level faults (noise, bad escape, silence).
class FrameWriter {
 public:
  explicit FrameWriter(ChipIO& io) : io_(io) { out_.reserve(20 * 1024); }
  util::Status Send(std::span<const unsigned char> payload);

 private:
  ChipIO& io_;
  Bytes out_;
};

}  // namespace sim
