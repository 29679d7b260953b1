#pragma once
// Ports that the platform reports as a USB device in an error state.
#include <string>
#include <vector>

namespace device {

// Always empty here: this platform reports no such ports.
std::vector<std::string> problemPortHints();

}  // namespace device
