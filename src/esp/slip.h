#pragma once
// SLIP framing on the host's side of the line: a frame is 0xC0, the payload with 0xC0 sent as
// 0xDB 0xDC and 0xDB as 0xDB 0xDD, then 0xC0.
#include <array>
#include <chrono>
#include <span>
#include <vector>

#include "esp/port.h"
#include "util/error.h"

namespace esp {

using Bytes = std::vector<unsigned char>;
using Duration = std::chrono::nanoseconds;

// Appends one frame carrying payload.
void SlipEncode(std::span<const unsigned char> payload, Bytes& out);

// Collects frames from the line. What it has read lasts from one call to the next, so a frame
// cut by a time-out is completed by the next call.
class FrameReader {
 public:
  explicit FrameReader(Port& port) : port_(port) {}

  // The next frame, or ErrTimeout once timeout has passed. A bad escape or a frame longer than
  // 64 KiB fails, and the rest of that frame up to the next 0xC0 is dropped.
  util::Result<Bytes> Next(Duration timeout);
  // Forgets what was read but not yet handed out, including a frame begun.
  void Reset();

 private:
  Port& port_;
  std::array<unsigned char, 8192> buf_{};
  size_t pos_ = 0, len_ = 0;  // buf_[pos_, len_) is read but not yet decoded
  bool inFrame_ = false, escape_ = false;
  Bytes frame_;
};

}  // namespace esp
