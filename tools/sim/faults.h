#pragma once
// Faults a test asks the chip's programs to commit. Set from any thread at any time; the ROM
// model and the model stub consult them as they serve commands and send frames.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/chip.h"

namespace sim {

// What to do with the reply to one command.
struct ReplyPlan {
  bool drop = false;
  bool unsupported = false;
  Clock::duration delay{};
};

class FaultInjector {
 public:
  // Drops the reply to the nth command (1 = the next) with opcode `op`, counted from now.
  void DropReply(uint8_t op, int nth = 1);
  // Holds back the replies to the next `times` commands with opcode `op` by `delay`.
  void DelayReply(uint8_t op, Clock::duration delay, int times = 1);
  // Answers compressed block `block` with status 1 and `code`, without writing it, the next
  // `times` times it arrives.
  void FailBlock(uint32_t block, int times, uint8_t code = 0xC5);
  // After the nth compressed write region (1 = the next) is written, one byte of it is changed
  // so its digest differs.
  void CorruptWrite(int nth = 1);
  // Answers opcode `op` as an unsupported command (on or off).
  void Unsupported(uint8_t op, bool on = true);
  // Sends `noise` before each of the next `frames` frames.
  void Noise(Bytes noise, int frames = 1);
  // Puts an invalid SLIP escape into each of the next `frames` frames.
  void BadEscape(int frames = 1);
  // Reads commands but answers nothing while on.
  void Silence(bool on);
  void Clear();

  // --- for programs ---
  // Counts one command with opcode `op` and plans its reply.
  ReplyPlan OnCommand(uint8_t op);
  // Status for a compressed block, or nothing when it should be written normally.
  std::optional<std::array<unsigned char, 2>> OnBlock(uint32_t block);
  // Counts one compressed write region; true when it should be corrupted.
  bool OnWriteRegion();
  // For the next frame sent: noise to put before it and whether to break an escape.
  Bytes TakeNoise();
  bool TakeBadEscape();
  bool Silent() const;

 private:
  struct Countdown {
    uint8_t op;
    int left;
  };
  struct Delay {
    uint8_t op;
    Clock::duration d;
    int times;
  };
  struct Block {
    uint32_t block;
    int times;
    uint8_t code;
  };
  mutable std::mutex mu_;
  std::vector<Countdown> drops_;
  std::vector<Delay> delays_;
  std::vector<Block> blocks_;
  std::vector<int> corrupt_;  // regions to go before each corruption
  std::vector<uint8_t> unsupported_;
  Bytes noise_;
  int noiseFrames_ = 0;
  int badEscapes_ = 0;
  bool silent_ = false;
};

}  // namespace sim
