/*
 * Fails an empty buffer, one shorter than 16 bytes, or one whose first byte is not 0xE9. It then
 * reads a little-endian chip id from bytes 12 and 13 and accepts only 5.
 */
#include <fmt/format.h>

#include "firmware/firmware.h"

namespace firmware {

util::Status CheckHeader(std::span<const unsigned char> b) {
  if (b.empty()) return util::Fail(ErrEmpty);
  if (b.size() < 16 || b[0] != 0xE9) return util::Fail(ErrNotImage);
  unsigned chip = b[12] | (b[13] << 8);
  if (chip != 5) {
    return util::Fail(util::Error::Wrapped(
        fmt::format("{} (chip id 0x{:04x})", ErrWrongChip.text, chip), ErrWrongChip));
  }
  return {};
}

}  // namespace firmware
