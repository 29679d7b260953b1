#include <algorithm>
#include <chrono>

#include "esp/loader.h"

namespace esp {

namespace {
constexpr unsigned char kEnd = 0xC0;
constexpr unsigned char kEsc = 0xDB;
constexpr size_t kReadChunk = 8192;
constexpr Duration kReadSlice = std::chrono::milliseconds(100);
// The longest frames that come back are 4096-byte flash read packets; a gadget streaming bytes
// without ever closing its frame must not make the receiver grow without bound.
constexpr size_t kMaxFrame = 64 * 1024;
}  // namespace

Loader::Loader(std::unique_ptr<Port> port, LogFn log) : Log(std::move(log)), port_(std::move(port)) {}

util::Status Loader::writePacket(std::span<const unsigned char> payload) {
  Bytes out;
  out.reserve(payload.size() + payload.size() / 16 + 2);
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
  TRY(port_->Write(out));
  return {};
}

util::Result<Bytes> Loader::readPacket(Duration timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  unsigned char buf[kReadChunk];
  for (;;) {
    while (rawPos_ < raw_.size()) {
      unsigned char b = raw_[rawPos_++];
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
    raw_.clear();
    rawPos_ = 0;
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return util::Fail(ErrTimeout);
    TRY(port_->SetReadTimeout(std::min<Duration>(left, kReadSlice)));
    size_t n = TRY(port_->Read(buf));
    raw_.assign(buf, buf + n);
  }
}

void Loader::flushInput() {
  (void)port_->ResetInputBuffer();  // best-effort
  raw_.clear();
  rawPos_ = 0;
  frame_.clear();
  inFrame_ = false;
  escape_ = false;
}

}  // namespace esp
