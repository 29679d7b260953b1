/*
 * Strips the colons from the MAC and accepts the result only as 12 lower-case hex digits:
 * "aa:bb:cc:dd:ee:ff" gives "aabbccddeeff", while upper-case digits or other separators are
 * refused.
 */
#include "device/flash/mac.h"

#include <algorithm>

#include "util/format.h"

namespace device {

util::Result<std::string> macDigits(const std::string& mac) {
  std::string digits;
  for (char c : mac) {
    if (c != ':') digits += c;
  }
  bool hex = std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (digits.size() != 12 || !hex) return util::Fail(util::Errorf("unexpected MAC address {}", util::Quote(mac)));
  return digits;
}

}  // namespace device
