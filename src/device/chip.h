#pragma once
// What the device jobs accept of a chip.
#include <array>
#include <cstdint>
#include <string>

namespace device {

// The flash sizes a gadget may have: 8, 16 and 32 MiB.
inline constexpr std::array<int64_t, 3> kAcceptedFlashSizes{0x800000, 0x1000000, 0x2000000};

bool acceptedFlashSize(int64_t size);

// "ESP32-C3", "esp32c3" and the like: the name without "-", ignoring letter case.
bool isESP32C3(const std::string& name);

}  // namespace device
