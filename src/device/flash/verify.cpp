/*
 * Asks the device for the MD5 of each written range and compares it, ignoring letter case, with
 * the hex MD5 of the bytes sent. It stops at the first segment that cannot be read or differs.
 */
#include "device/flash/verify.h"

#include "esp/digest.h"
#include "util/format.h"

namespace device {

util::Status verify(Device& dev, const std::vector<esp::Segment>& segments) {
  for (const auto& s : segments) {
    // The offset and length are narrowed to 32 bits for the device call.
    auto got = dev.MD5(static_cast<uint32_t>(s.Offset), static_cast<uint32_t>(s.Data.size()));
    if (!got) return util::Fail(util::Errorf("verify at 0x{:x}: {}", s.Offset, got.error()));
    if (!util::EqualFold(*got, util::Hex(esp::md5(s.Data)))) {
      return util::Fail(util::Errorf("verify at 0x{:x} failed: the flash does not match", s.Offset));
    }
  }
  return {};
}

}  // namespace device
