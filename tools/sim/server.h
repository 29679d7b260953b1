#pragma once
// The command engine of the ROM bootloader and of the model stub: reads request packets,
// serves them in the chosen reply form and commits the command-level faults.
#include <array>
#include <cstdint>
#include <memory>

#include "sim/chip.h"
#include "sim/faults.h"
#include "sim/slip.h"

namespace sim {

enum class Form {
  Rom,   // four status bytes, MD5 as 32 hex characters, sync value non-zero, RAM download,
         // "get security info"
  Stub,  // two status bytes, MD5 as 16 raw bytes, sync value 0, "read flash"
};

struct ServerConfig {
  Form form = Form::Rom;
  uint32_t chipId = 5;             // "get security info" bytes 12..15
  uint32_t romSyncValue = 0x20120707;
};

class CommandServer {
 public:
  CommandServer(ChipIO& io, ServerConfig cfg);
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  enum class End { Reset, StartStub };
  // Serves until the chip is reset, or (ROM) until told to start the uploaded image.
  End Run();
  // The RAM image uploaded through the ROM (with its entry once started).
  RamImage TakeImage() { return std::move(image_); }

 private:
  enum class Err { BadLen, BadChecksum, BadArg, NotInMode, Inflate, TooMuch, Flash };
  struct Deflate;

  util::Status dispatch(const Bytes& frame);
  util::Status reply(uint8_t op, uint32_t value, std::span<const unsigned char> data, unsigned char status = 0,
                     unsigned char code = 0);
  util::Status fail(uint8_t op, Err e) { return reply(op, 0, {}, 1, code(e)); }
  util::Status unsupported();
  unsigned char code(Err e) const;
  bool rom() const { return cfg_.form == Form::Rom; }
  void sleepFor(Clock::duration d);

  util::Status sync(uint8_t op, std::span<const unsigned char> data);
  util::Status writeReg(uint8_t op, std::span<const unsigned char> data);
  util::Status ramBegin(uint8_t op, std::span<const unsigned char> data);
  util::Status ramData(uint8_t op, uint32_t checksum, std::span<const unsigned char> data);
  util::Status ramEnd(uint8_t op, std::span<const unsigned char> data);
  util::Status changeBaud(uint8_t op, std::span<const unsigned char> data);
  util::Status deflBegin(uint8_t op, std::span<const unsigned char> data);
  util::Status deflData(uint8_t op, uint32_t checksum, std::span<const unsigned char> data);
  util::Status deflEnd(uint8_t op, std::span<const unsigned char> data);
  util::Status md5(uint8_t op, std::span<const unsigned char> data);
  util::Status securityInfo(uint8_t op);
  util::Status readFlash(uint8_t op, std::span<const unsigned char> data);
  // Writes inflated bytes at the region's current position, erasing sectors as it goes.
  util::Status emit(std::span<const unsigned char> data);
  util::Status finishRegion();
  util::Result<std::array<unsigned char, 16>> digest(uint32_t addr, uint32_t size);

  ChipIO& io_;
  const ServerConfig cfg_;
  FrameReader reader_;
  FrameWriter writer_;
  ReplyPlan plan_;
  Bytes packet_;
  Bytes frame_;
  Bytes pending_;  // a frame that ended a flash read early, served next
  Bytes scratch_;

  // RAM download (ROM).
  RamImage image_;
  bool ramActive_ = false;
  uint32_t ramSize_ = 0, ramBlockSize_ = 0, ramNextSeq_ = 0, ramLoaded_ = 0;
  bool startStub_ = false;

  // Compressed flash write.
  std::unique_ptr<Deflate> defl_;
};

}  // namespace sim
