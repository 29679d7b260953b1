/*
 * Frames the chip's side of the wire with SLIP. SlipEncode escapes 0xC0 and 0xDB between two
 * delimiters. FrameReader rebuilds frames from line reads and keeps partial state across calls.
 * FrameWriter adds the fault injector's noise and bad-escape faults before writing, or writes
 * nothing when the injector is silent.
 */
#include "sim/slip.h"

#include "sim/faults.h"

namespace sim {

void SlipEncode(std::span<const unsigned char> payload, Bytes& out, bool badEscape) {
  out.push_back(kSlipEnd);
  for (size_t i = 0; i < payload.size(); i++) {
    unsigned char b = payload[i];
    if (b == kSlipEnd) {
      out.push_back(kSlipEsc);
      out.push_back(0xDC);
    } else if (b == kSlipEsc) {
      out.push_back(kSlipEsc);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
    // The invalid escape goes right after the first payload byte, or stands alone in an empty
    // payload, so the frame cannot decode.
    if (badEscape && i == 0) {
      out.push_back(kSlipEsc);
      out.push_back(0x00);
    }
  }
  if (badEscape && payload.empty()) {
    out.push_back(kSlipEsc);
    out.push_back(0x00);
  }
  out.push_back(kSlipEnd);
}

// buf_, pos_ and the frame state persist between calls, so bytes that follow one frame in the same
// read are kept for the next call.
util::Result<bool> FrameReader::Next(Bytes& frame, Clock::time_point deadline) {
  for (;;) {
    while (pos_ < len_) {
      unsigned char b = buf_[pos_++];
      if (!inFrame_) {
        if (b == kSlipEnd) {
          inFrame_ = true;
          frame_.clear();
        }
        continue;
      }
      if (escape_) {
        escape_ = false;
        if (b == 0xDC) {
          frame_.push_back(kSlipEnd);
        } else if (b == 0xDD) {
          frame_.push_back(kSlipEsc);
        } else {
          inFrame_ = false;  // broken frame: wait for the next start
        }
        continue;
      }
      if (b == kSlipEsc) {
        escape_ = true;
      } else if (b == kSlipEnd) {
        // An empty frame is skipped and the delimiter is kept as a new start, so one frame's
        // closing 0xC0 and the next frame's opening 0xC0 do not yield an empty frame.
        if (frame_.empty()) continue;  // back-to-back delimiters
        inFrame_ = false;
        frame.swap(frame_);
        frame_.clear();
        return true;
      } else {
        frame_.push_back(b);
      }
    }
    pos_ = len_ = 0;
    if (Clock::now() >= deadline) return false;
    len_ = TRY(io_.Read(buf_, deadline));
    // A read that returns no bytes before the deadline just loops to read again.
    if (len_ == 0 && Clock::now() >= deadline) return false;
  }
}

util::Status FrameWriter::Send(std::span<const unsigned char> payload) {
  FaultInjector& f = io_.Faults();
  if (f.Silent()) return {};
  out_.clear();
  Bytes noise = f.TakeNoise();
  out_.insert(out_.end(), noise.begin(), noise.end());
  SlipEncode(payload, out_, f.TakeBadEscape());
  return io_.Write(out_);
}

}  // namespace sim
