/*
 * Accepts a flash size only when it appears in the fixed list, and an ESP32-C3 name once dashes
 * are dropped and case is folded.
 */
#include "device/runner/chip.h"

#include <algorithm>
#include <cctype>

namespace device {

bool acceptedFlashSize(int64_t size) { return std::ranges::find(kAcceptedFlashSizes, size) != kAcceptedFlashSizes.end(); }

bool isESP32C3(const std::string& name) {
  std::string s;
  for (char c : name) {
    if (c != '-') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s == "esp32c3";
}

}  // namespace device
