/*
 * Builds and parses the SLIP-framed command protocol over an esp::Port so tests can drive the
 * simulated gadget byte by byte. The free helpers pack little-endian words, checksum and digest
 * data, and make compressed or pseudo-random payloads. SendCommand puts a header before the data
 * and SendFrame escapes and delimits it. On the way back, Frame decodes from a buffer whose
 * position and frame state (raw_, pos_, inFrame_, escape_, frame_) carry over between calls, so
 * bytes read past one frame stay for the next. Next keeps only reply frames, and Command keeps
 * only replies with its own opcode.
 */
#include "frame_client.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace simtest {

// Each word is written low byte first: 0x12345678 becomes 78 56 34 12.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<unsigned char>(w >> (8 * i)));
  }
  return out;
}

// at() throws on an offset past the end instead of reading outside the buffer.
uint32_t Word(const Bytes& b, size_t o) {
  return uint32_t{b.at(o)} | uint32_t{b.at(o + 1)} << 8 | uint32_t{b.at(o + 2)} << 16 | uint32_t{b.at(o + 3)} << 24;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// XOR of every byte, starting from 0xEF; empty data gives 0xEF.
uint32_t BlockChecksum(const Bytes& d) {
  uint32_t c = 0xEF;
  for (unsigned char b : d) c ^= b;
  return c;
}

Bytes Md5(const Bytes& d) {
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

Bytes Deflate(const Bytes& d) {
  // compressBound gives the worst-case size, compress2 stores the real size in n, and the buffer
  // is cut down to it.
  uLongf n = compressBound(d.size());
  Bytes out(n);
  if (compress2(out.data(), &n, d.data(), d.size(), 9) != Z_OK) throw std::runtime_error("compress2");
  out.resize(n);
  return out;
}

Bytes Noise(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  return out;
}

// Four leading bytes, then 0x55 up to 36 bytes in all.
Bytes SyncData() {
  Bytes d = {0x07, 0x07, 0x12, 0x20};
  d.resize(36, 0x55);
  return d;
}

// 0xC0 becomes DB DC and 0xDB becomes DD after DB; for example payload C0 01 is sent as C0 DB DC
// 01 C0.
void Client::SendFrame(const Bytes& payload) {
  Bytes out = {0xC0};
  for (unsigned char b : payload) {
    if (b == 0xC0) {
      out.push_back(0xDB);
      out.push_back(0xDC);
    } else if (b == 0xDB) {
      out.push_back(0xDB);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC0);
  if (!port_.Write(out)) throw std::runtime_error("write failed");
}

void Client::SendCommand(uint8_t op, const Bytes& data, uint32_t checksum) {
  // The header is a zero direction byte, the opcode, the data length as two little-endian bytes,
  // then the checksum word.
  Bytes p = {0x00, op, static_cast<unsigned char>(data.size()), static_cast<unsigned char>(data.size() >> 8)};
  p = Concat(p, Words({checksum}));
  SendFrame(Concat(p, data));
}

std::optional<Bytes> Client::Frame(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (pos_ < raw_.size()) {
      unsigned char b = raw_[pos_++];
      if (!inFrame_) {
        // Bytes between frames go to outside_ and are kept for Outside().
        if (b == 0xC0) {
          inFrame_ = true;
          frame_.clear();
        } else {
          outside_.push_back(b);
        }
      } else if (escape_) {
        escape_ = false;
        if (b == 0xDC) {
          frame_.push_back(0xC0);
        } else if (b == 0xDD) {
          frame_.push_back(0xDB);
        } else {
          // An unknown escape drops the partial frame; bytes up to the next 0xC0 are then taken as
          // outside bytes.
          inFrame_ = false;
          badEscapes_++;
        }
      } else if (b == 0xDB) {
        escape_ = true;
      } else if (b == 0xC0) {
        // A 0xC0 with nothing collected yet starts the frame rather than ending it, so
        // back-to-back delimiters never yield an empty frame.
        if (!frame_.empty()) {
          inFrame_ = false;
          // pos_ already points past the closing 0xC0, so the rest of raw_ is read by the next
          // call.
          return std::move(frame_);
        }
      } else {
        frame_.push_back(b);
      }
    }
    raw_.clear();
    pos_ = 0;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    (void)port_.SetReadTimeout(std::min<std::chrono::nanoseconds>(left, milliseconds(50)));  // best-effort
    unsigned char buf[8192];
    auto n = port_.Read(buf);
    // A failed read ends the wait at once instead of retrying until the deadline.
    if (!n) return std::nullopt;
    raw_.assign(buf, buf + *n);
  }
}

std::optional<Reply> Client::Next(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    auto f = Frame(left);
    if (!f) return std::nullopt;
    // Frames shorter than the 8-byte header or not marked 0x01 are skipped; value is bytes 4 to 7
    // and body the rest.
    if (f->size() < 8 || (*f)[0] != 0x01) continue;
    return Reply{(*f)[1], Word(*f, 4), Bytes(f->begin() + 8, f->end())};
  }
}

std::optional<Reply> Client::Command(uint8_t op, const Bytes& data, uint32_t checksum, milliseconds timeout) {
  SendCommand(op, data, checksum);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    auto r = Next(left);
    // Replies to other opcodes are dropped; the next Next gets only the time left, and a deadline
    // already passed makes it give up.
    if (!r || r->op == op) return r;
  }
}

std::vector<Bytes> Client::FramesBefore(uint8_t op, const Bytes& data) {
  SendCommand(op, data);
  std::vector<Bytes> before;
  while (auto f = Frame()) {
    // A reply counts only when its direction, opcode and length field (upper half of the first
    // word) match; a 10-byte frame needs length 2.
    bool reply = f->size() >= 8 && (*f)[0] == 0x01 && (*f)[1] == op && Word(*f, 0) >> 16 == f->size() - 8;
    if (reply) return before;
    before.push_back(std::move(*f));
  }
  // Reached when Frame gives up after kPatience without the reply.
  ADD_FAILURE() << "no reply to command 0x" << std::hex << int{op};
  return before;
}

}  // namespace simtest
