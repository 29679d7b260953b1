#pragma once
// The gadget's MAC address as a name in the file system.
#include <string>

#include "util/error.h"

namespace device {

// The MAC without its colons. It names folders and files, so anything but 12 lower-case
// hexadecimal digits is refused rather than trusted: "unexpected MAC address <quoted>".
util::Result<std::string> macDigits(const std::string& mac);

}  // namespace device
