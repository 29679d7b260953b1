/*
 * Checks written segments by asking the device for the MD5 of each flash range and comparing it
 * with the digest of the bytes meant to be there. The first read error or mismatch ends the check,
 * and an empty list passes.
 */
#include "device/verify.h"

#include <algorithm>
#include <cctype>

#include "esp/digest.h"
#include "util/format.h"

namespace device {

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

util::Status verify(Device& dev, const std::vector<esp::Segment>& segments) {
  for (const auto& s : segments) {
    auto got = dev.MD5(static_cast<uint32_t>(s.Offset), static_cast<uint32_t>(s.Data.size()));
    if (!got) return util::Fail(util::Errorf("verify at 0x{:x}: {}", s.Offset, got.error()));
    if (!sameIgnoringCase(*got, util::Hex(esp::md5(s.Data)))) {
      return util::Fail(util::Errorf("verify at 0x{:x} failed: the flash does not match", s.Offset));
    }
  }
  return {};
}

}  // namespace device
