#pragma once
// One conversation with one ESP32-C3 over one serial line: SLIP framing, commands and replies,
// connecting, chip services, the flasher stub and flash reads and writes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "esp/errors.h"
#include "esp/port.h"
#include "esp/reset.h"
#include "esp/slip.h"
#include "util/error.h"

namespace esp {

// One region of flash to write.
struct Segment {
  int64_t Offset = 0;
  Bytes Data;
};

// A reply: the value field and the body (reply data, then status bytes).
struct Reply {
  uint32_t Value = 0;
  Bytes Body;
};

struct FlashId {
  int64_t Size = 0;     // bytes, 0 when the capacity code is unknown
  uint32_t Jedec = 0;   // manufacturer bits 7..0, type 15..8, capacity 23..16
};

struct SecurityFlags {
  bool SecureBoot = false;
  bool FlashEncryption = false;
};

// Progress in (done, total).
using Progress = std::function<void(int64_t, int64_t)>;

class Loader {
 public:
  using LogFn = std::function<void(const std::string&)>;

  Loader(std::unique_ptr<Port> port, LogFn log);
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  Port& port() { return *port_; }
  util::Status Close() { return port_->Close(); }
  void HardReset() { esp::HardReset(*port_, USB); }

  // The line is the chip's own USB-JTAG-serial port.
  bool USB = false;
  LogFn Log;

  // Framing: one frame out, the next frame in, and pending input dropped.
  util::Status writePacket(std::span<const unsigned char> payload);
  util::Result<Bytes> readPacket(Duration timeout);
  void flushInput();

  // Commands.
  util::Result<Reply> command(uint8_t op, std::span<const unsigned char> data, uint32_t checksum, Duration timeout);
  util::Result<Reply> response(uint8_t op, Duration timeout);
  util::Result<Reply> check(const std::string& what, uint8_t op, std::span<const unsigned char> data,
                            uint32_t checksum, size_t replyLen, Duration timeout);
  util::Status sync();
  util::Status Connect(const std::vector<Reset>& resets, int attempts);
  util::Result<uint32_t> ReadReg(uint32_t addr);
  util::Status WriteReg(uint32_t addr, uint32_t value);
  util::Status WatchdogReset();

  // Chip services.
  util::Result<std::string> Chip();
  util::Result<std::string> MAC();
  util::Result<SecurityFlags> Security();
  util::Result<uint32_t> spiCommand(uint8_t cmd, int bits);
  util::Result<FlashId> FlashSize();
  util::Status AttachFlash(int64_t size);
  util::Status ChangeBaud(int rate);
  util::Result<std::string> FlashMD5(uint32_t addr, uint32_t size);
  util::Status RunStub();
  util::Result<Bytes> ReadFlash(uint32_t addr, uint32_t size, Progress progress = nullptr);

  // Compressed flash write.
  util::Status WriteFlash(const std::vector<Segment>& segments, Progress progress = nullptr);
  util::Status writeSegment(int64_t offset, std::span<const unsigned char> data,
                            const std::function<void(int64_t)>& blockDone);

  bool StubRunning() const { return stub_; }
  bool StubDetected() const { return stubDetected_; }

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (Log) Log(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  util::Status afterConnect();
  util::Status disableWatchdogs();

  std::unique_ptr<Port> port_;
  FrameReader reader_;  // over *port_
  bool stub_ = false;
  bool stubDetected_ = false;
  int64_t flashSize_ = 0;
};

// Packs 32-bit words little-endian.
Bytes le(std::initializer_list<uint32_t> words);
// 0xEF XOR every byte.
uint32_t checksum(std::span<const unsigned char> data);
Duration timeoutPerMB(Duration perMB, int64_t bytes);
Duration clampTimeout(Duration d);
// "8MB", "256KB" or empty.
std::string SizeName(int64_t size);
// Code plus data bytes of the carried flasher stub.
util::Result<int64_t> StubSize();
// One region as a single zlib stream at level 9.
util::Result<Bytes> compressRegion(std::span<const unsigned char> data);
// Uncompressed running totals at the end of each compressed block.
util::Result<std::vector<int64_t>> uncompressedPerBlock(std::span<const unsigned char> compressed, size_t blockSize);

}  // namespace esp
