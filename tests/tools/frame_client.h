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

// The outer limit of a wait for something that is due: generous, so a slow, loaded machine
// only makes a test slower, never wrong. A wait that ends on the event costs nothing more.
inline constexpr milliseconds kPatience{30'000};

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
  std::optional<Bytes> Frame(milliseconds timeout = kPatience);
  // The next reply packet, whatever its opcode.
  std::optional<Reply> Next(milliseconds timeout = kPatience);
  // Sends a command and waits for the reply with the same opcode (skipping others).
  std::optional<Reply> Command(uint8_t op, const Bytes& data, uint32_t checksum = 0,
                               milliseconds timeout = kPatience);
  // Sends a command and gives every frame that arrives before its reply: what the other end had
  // sent before it saw the command. A stub serving a flash read takes a command as the end of
  // the read, so no frame here means nothing more was on its way. Fails the test when the
  // reply does not come.
  std::vector<Bytes> FramesBefore(uint8_t op, const Bytes& data);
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
