#include "esp/slip.h"

#include <algorithm>

#include "esp/errors.h"

namespace esp {

namespace {
constexpr unsigned char kEnd = 0xC0;
constexpr unsigned char kEsc = 0xDB;
constexpr Duration kReadSlice = std::chrono::milliseconds(100);
// The longest frames that come back are 4096-byte flash read packets; a gadget streaming bytes
// without ever closing its frame must not make the receiver grow without bound.
constexpr size_t kMaxFrame = 64 * 1024;
}  // namespace

void SlipEncode(std::span<const unsigned char> payload, Bytes& out) {
  out.reserve(out.size() + payload.size() + payload.size() / 16 + 2);
  out.push_back(kEnd);
  for (unsigned char b : payload) {
    if (b == kEnd) {
      out.push_back(kEsc);
      out.push_back(0xDC);
    } else if (b == kEsc) {
      out.push_back(kEsc);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kEnd);
}

util::Result<Bytes> FrameReader::Next(Duration timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    while (pos_ < len_) {
      unsigned char b = buf_[pos_++];
      if (!inFrame_) {
        if (b == kEnd) {
          inFrame_ = true;
          frame_.clear();
        }
        continue;
      }
      if (escape_) {
        escape_ = false;
        if (b == 0xDC) {
          frame_.push_back(kEnd);
        } else if (b == 0xDD) {
          frame_.push_back(kEsc);
        } else {
          inFrame_ = false;
          return util::Fail(util::Errorf("invalid SLIP escape 0xdb 0x{:02x}", b));
        }
      } else if (b == kEsc) {
        escape_ = true;
      } else if (b == kEnd) {
        // A run of 0xC0 between frames costs nothing.
        if (frame_.empty()) continue;
        inFrame_ = false;
        Bytes out = std::move(frame_);
        frame_.clear();
        return out;
      } else {
        frame_.push_back(b);
      }
      if (frame_.size() > kMaxFrame) {
        // Like a bad escape: the rest up to the next 0xC0 is dropped.
        inFrame_ = false;
        escape_ = false;
        frame_.clear();
        return util::Fail(util::Errorf("SLIP frame longer than {} bytes", kMaxFrame));
      }
    }
    pos_ = len_ = 0;
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return util::Fail(ErrTimeout);
    TRY(port_.SetReadTimeout(std::min<Duration>(left, kReadSlice)));
    len_ = TRY(port_.Read(buf_));
  }
}

void FrameReader::Reset() {
  pos_ = len_ = 0;
  frame_.clear();
  inFrame_ = false;
  escape_ = false;
}

}  // namespace esp
