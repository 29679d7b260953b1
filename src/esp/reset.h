#pragma once
// Reset strategies: modem-line sequences that restart the chip into its ROM bootloader or out
// of it. Modem-line errors are ignored throughout.
#include <chrono>
#include <functional>
#include <vector>

#include "esp/port.h"

namespace esp {

using Reset = std::function<void(Port&)>;

// RTS, then DTR again with its last requested level, so the RTS change reaches the line.
void setRTS(Port& port, bool level);

// Restarts the chip out of the bootloader into its firmware.
void HardReset(Port& port, bool usb);
// Into the bootloader behind a USB-to-UART bridge.
Reset ClassicReset(std::chrono::milliseconds delay);
// Into the bootloader through the chip's own USB-JTAG-serial port.
Reset USBJTAGReset(std::chrono::milliseconds delay);
std::vector<Reset> DefaultResets(bool usb);

}  // namespace esp
