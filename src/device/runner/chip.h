#pragma once
// What the device jobs accept of a chip, and the line rate they ask of it.
#include <array>
#include <cstdint>
#include <string>

#include "firmware/firmware.h"

namespace device {

// The flash sizes a gadget may have: 8, 16 and 32 MiB.
inline constexpr std::array<int64_t, 3> kAcceptedFlashSizes{firmware::FlashSize, 0x1000000, 0x2000000};

// The rate a job raises the line to for its flash reads and writes (a flash request may ask
// for another).
inline constexpr int kJobBaud = 460800;

bool acceptedFlashSize(int64_t size);

// "ESP32-C3", "esp32c3" and the like: the name without "-", ignoring letter case.
bool isESP32C3(const std::string& name);

}  // namespace device
