#pragma once
// A bare SLIP client for driving the simulated gadget in tests, independent of the loader.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "esp/port.h"

namespace simtest {

using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

struct Reply {
  uint8_t op = 0;
  uint32_t value = 0;
  Bytes body;  // reply data, then the status bytes
};

Bytes Words(std::initializer_list<uint32_t> words);
uint32_t Word(const Bytes& b, size_t offset);
Bytes Concat(Bytes a, const Bytes& b);
uint32_t BlockChecksum(const Bytes& d);
Bytes Md5(const Bytes& d);
Bytes Deflate(const Bytes& d);
// Pseudo-random bytes that do not compress.
Bytes Noise(size_t n, uint32_t seed);
Bytes SyncData();

class Client {
 public:
  explicit Client(esp::Port& port) : port_(port) {}

  void SendFrame(const Bytes& payload);
  void SendCommand(uint8_t op, const Bytes& data, uint32_t checksum = 0);
  // The next frame, or nothing when `timeout` passes first. A bad escape drops the frame and
  // counts in BadEscapes().
  std::optional<Bytes> Frame(milliseconds timeout = milliseconds(1000));
  // The next reply packet, whatever its opcode.
  std::optional<Reply> Next(milliseconds timeout = milliseconds(1000));
  // Sends a command and waits for the reply with the same opcode (skipping others).
  std::optional<Reply> Command(uint8_t op, const Bytes& data, uint32_t checksum = 0,
                               milliseconds timeout = milliseconds(1000));
  int BadEscapes() const { return badEscapes_; }
  // Bytes seen outside frames (boot text, noise).
  const Bytes& Outside() const { return outside_; }

 private:
  esp::Port& port_;
  Bytes raw_;
  size_t pos_ = 0;
  bool inFrame_ = false, escape_ = false;
  Bytes frame_;
  Bytes outside_;
  int badEscapes_ = 0;
};

}  // namespace simtest
