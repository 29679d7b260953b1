/*
 * Builds command packets and reads their replies. command puts a header before the payload and
 * waits through response for a matching reply. check then splits the reply body into data and
 * status bytes, and the register calls and payload and timeout helpers are built on these.
 */
#include <cmath>

#include "esp/loader.h"
#include "esp/opcodes.h"

namespace esp {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each word is written little-endian, so {0x12345678} gives 78 56 34 12.
Bytes le(std::initializer_list<uint32_t> words) {
  Bytes out;
  out.reserve(words.size() * 4);
  for (uint32_t w : words) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<unsigned char>(w >> (8 * i)));
  }
  return out;
}

uint32_t checksum(std::span<const unsigned char> data) {
  uint32_t c = 0xEF;
  for (unsigned char b : data) c ^= b;
  return c;
}

Duration timeoutPerMB(Duration perMB, int64_t bytes) {
  // The product is taken in double, which keeps large sizes from overflowing 64 bits; the result
  // is truncated toward zero.
  double ns = static_cast<double>(perMB.count()) * static_cast<double>(bytes) / 1e6;
  return Duration(static_cast<int64_t>(ns));
}

Duration clampTimeout(Duration d) {
  if (d < seconds(3)) return seconds(3);
  if (d > seconds(240)) return seconds(240);
  return d;
}

util::Result<Reply> Loader::command(uint8_t op, std::span<const unsigned char> data, uint32_t sum,
                                    Duration timeout) {
  Bytes pkt;
  pkt.reserve(8 + data.size());
  // The header is 0x00, the opcode, the payload length as two little-endian bytes and the 32-bit
  // sum little-endian; the payload follows.
  pkt.push_back(0x00);
  pkt.push_back(op);
  pkt.push_back(static_cast<unsigned char>(data.size()));
  pkt.push_back(static_cast<unsigned char>(data.size() >> 8));
  for (int i = 0; i < 4; i++) pkt.push_back(static_cast<unsigned char>(sum >> (8 * i)));
  pkt.insert(pkt.end(), data.begin(), data.end());
  TRY(writePacket(pkt));
  return response(op, timeout);
}

util::Result<Reply> Loader::response(uint8_t op, Duration timeout) {
  for (int i = 0; i < 100; i++) {
    Bytes p = TRY(readPacket(timeout));
    // Skips packets shorter than a header or not starting with 0x01, up to 100 packets in all. A
    // read error ends the wait at once.
    if (p.size() < 8 || p[0] != 0x01) continue;
    // Op 0 takes any reply, which sync uses to drain extra replies. A reply to another op with a
    // nonzero status and error 0x05 means this op is refused, so pending input is dropped.
    if (op != 0 && p[1] != op) {
      if (p.size() >= 10 && p[8] != 0 && p[9] == 0x05) {
        flushInput();
        return util::Fail(util::Errorf("command 0x{:02x} is not supported", op));
      }
      continue;
    }
    Reply r;
    r.Value = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 | static_cast<uint32_t>(p[6]) << 16 |
              static_cast<uint32_t>(p[7]) << 24;
    r.Body.assign(p.begin() + 8, p.end());
    return r;
  }
  return util::Fail(util::Errorf("no response to command 0x{:02x}", op));
}

util::Result<Reply> Loader::check(const std::string& what, uint8_t op, std::span<const unsigned char> data,
                                  uint32_t sum, size_t n, Duration timeout) {
  auto r = command(op, data, sum, timeout);
  if (!r) return util::Fail(util::Error::Wrap(what, std::move(r).error()));
  Bytes& body = r->Body;
  // The body is n data bytes, then a status byte and an error byte. A short body still reports the
  // chip's error when its first byte is a nonzero status.
  if (body.size() < n + 2) {
    if (body.size() >= 2 && body[0] != 0) return util::Fail(MakeCommandError(what, body[0], body[1]));
    return util::Fail(util::Errorf("{}: only got a {} byte response", what, body.size()));
  }
  if (body[n] != 0) return util::Fail(MakeCommandError(what, body[n], body[n + 1]));
  body.resize(n);
  return std::move(*r);
}

util::Result<uint32_t> Loader::ReadReg(uint32_t addr) {
  auto r = TRY(check("read register", op::ReadReg, le({addr}), 0, 0, seconds(3)));
  return r.Value;
}

util::Status Loader::WriteReg(uint32_t addr, uint32_t value) {
  TRY(check("write register", op::WriteReg, le({addr, value, 0xFFFFFFFF, 0}), 0, 0, seconds(3)));
  return {};
}

}  // namespace esp
