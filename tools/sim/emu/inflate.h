#pragma once
// The ROM inflater, tinfl_decompress, on its documented contract, carried out by zlib:
//   int tinfl_decompress(tinfl_decompressor *r, const uint8_t *in, size_t *in_size,
//                        uint8_t *out_start, uint8_t *out_next, size_t *out_size, uint32_t flags)
// The caller owns only the first word of the 10,992-byte state (m_state, 0 = start a stream);
// the rest is the ROM's, so we fill it with a pattern and report a caller that overwrites it.
// Without the non-wrapping flag the output buffer is a power-of-two window of at least 32 KiB
// from which the ROM reads back-references: we keep zlib's own window and report a caller
// whose window no longer holds the bytes the ROM would read.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sim/emu/memory.h"
#include "util/error.h"

namespace sim::emu {

inline constexpr uint32_t kTinflStateSize = 10992;
inline constexpr uint32_t kTinflWindow = 32768;

enum TinflFlag : uint32_t {
  kTinflParseZlibHeader = 1,
  kTinflHasMoreInput = 2,
  kTinflNonWrapping = 4,
  kTinflComputeAdler32 = 8,
};

enum TinflStatus : int {
  kTinflCannotMakeProgress = -4,
  kTinflBadParam = -3,
  kTinflAdlerMismatch = -2,
  kTinflFailed = -1,
  kTinflDone = 0,
  kTinflNeedsMoreInput = 1,
  kTinflHasMoreOutput = 2,
};

struct TinflCall {
  uint32_t r, in, inSizePtr, outStart, outNext, outSizePtr, flags;
};

class RomInflater {
 public:
  // `violation` hears every breach of the contract that the real ROM would not have noticed
  // (it would have produced wrong bytes instead).
  explicit RomInflater(std::function<void(std::string)> violation);
  ~RomInflater();
  RomInflater(const RomInflater&) = delete;
  RomInflater& operator=(const RomInflater&) = delete;

  // One call; a pointer outside SRAM is an error (the chip would have crashed).
  util::Result<int> Call(Sram& ram, const TinflCall& c);

 private:
  struct Stream;
  util::Result<Stream*> stream(Sram& ram, const TinflCall& c);
  bool windowIntact(Sram& ram, Stream& s, const TinflCall& c, uint32_t span);

  std::function<void(std::string)> violation_;
  std::map<uint32_t, std::unique_ptr<Stream>> streams_;  // by state address
};

}  // namespace sim::emu
