/*
 * Stands in for a serial port: Read serves the chunks queued in `incoming`, front first, and when
 * the queue is empty sleeps for the last read time-out set and returns zero bytes. Write records
 * each call in `writes` and then calls `onWrite`, which can queue replies so requests are answered
 * as they are written. Modem-line calls are logged as text in call order, and both modem and rate
 * calls can be made to fail. The free helpers build SLIP frames and reply packets and decode one
 * written frame.
 */
#pragma once
// A serial line whose incoming bytes are scripted: each Read hands out the next queued chunk, or
// waits out the read time-out when none is queued. Writes are recorded and may trigger replies.
#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "esp/port.h"
#include "util/format.h"

namespace esptest {

using Bytes = std::vector<unsigned char>;

class ScriptPort : public esp::Port {
 public:
  std::deque<Bytes> incoming;
  std::vector<Bytes> writes;
  std::vector<std::string> modem;  // "DTR+", "RTS-", ... in call order
  // Called with the stored copy after it is recorded, so it may push onto incoming before Write
  // returns.
  std::function<void(ScriptPort&, const Bytes&)> onWrite;
  int resets = 0;
  int reads = 0;
  bool failBaud = false;
  bool failModem = false;

  int BaudRate() const override { return baud_; }
  util::Status Close() override { return {}; }
  bool DTR() const override { return dtr_; }
  util::Result<size_t> Read(std::span<unsigned char> buf) override {
    reads++;
    if (incoming.empty()) {
      // The time-out starts at zero, so until SetReadTimeout is called an empty read returns at
      // once.
      std::this_thread::sleep_for(timeout_);
      return size_t{0};
    }
    Bytes& c = incoming.front();
    size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    // A chunk larger than the buffer keeps its rest at the front: 10 bytes read into a 4-byte
    // buffer leave 6.
    c.erase(c.begin(), c.begin() + static_cast<long>(n));
    if (c.empty()) incoming.pop_front();
    return n;
  }
  util::Status ResetInputBuffer() override {
    resets++;
    incoming.clear();
    return {};
  }
  util::Status SetBaudRate(int b) override {
    if (failBaud) return util::Fail(util::Errorf("rate refused"));
    baud_ = b;
    return {};
  }
  util::Status SetDTR(bool level) override {
    dtr_ = level;
    modem.push_back(level ? "DTR+" : "DTR-");
    // The level is logged, and DTR kept, even when the call then fails.
    if (failModem) return util::Fail(util::Errorf("no modem lines"));
    return {};
  }
  util::Status SetRTS(bool level) override {
    modem.push_back(level ? "RTS+" : "RTS-");
    if (failModem) return util::Fail(util::Errorf("no modem lines"));
    return {};
  }
  util::Status SetReadTimeout(std::chrono::nanoseconds t) override {
    timeout_ = t;
    return {};
  }
  util::Result<size_t> Write(std::span<const unsigned char> data) override {
    writes.emplace_back(data.begin(), data.end());
    if (onWrite) onWrite(*this, writes.back());
    return data.size();
  }

 private:
  int baud_ = 115200;
  bool dtr_ = false;
  std::chrono::nanoseconds timeout_{0};
};

// SLIP-encodes a payload.
inline Bytes slip(const Bytes& payload) {
  Bytes out{0xC0};
  for (unsigned char b : payload) {
    if (b == 0xC0) {
      out.insert(out.end(), {0xDB, 0xDC});
    } else if (b == 0xDB) {
      out.insert(out.end(), {0xDB, 0xDD});
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC0);
  return out;
}

// A reply packet: direction 1, opcode, length, value, body.
inline Bytes reply(uint8_t op, uint32_t value, const Bytes& body) {
  // The length keeps only the low 16 bits of the body size, little-endian; the value follows as
  // four little-endian bytes.
  Bytes p{0x01, op, static_cast<unsigned char>(body.size()), static_cast<unsigned char>(body.size() >> 8)};
  for (int i = 0; i < 4; i++) p.push_back(static_cast<unsigned char>(value >> (8 * i)));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Decodes the one SLIP frame of a write.
inline Bytes unslip(const Bytes& frame) {
  Bytes out;
  // Skips the first and last byte as delimiters; a byte after 0xDB other than 0xDC decodes as
  // 0xDB.
  for (size_t i = 1; i + 1 < frame.size(); i++) {
    if (frame[i] == 0xDB) {
      out.push_back(frame[++i] == 0xDC ? 0xC0 : 0xDB);
    } else {
      out.push_back(frame[i]);
    }
  }
  return out;
}

}  // namespace esptest
