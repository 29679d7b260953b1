#pragma once
// The system's serial-port enumeration with the USB details of each port.
#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

struct SerialPortInfo {
  std::string Path;          // device path
  bool USB = false;          // the port sits on a USB device
  std::string VID;           // USB vendor id as hexadecimal text, empty when unknown
  std::string PID;           // USB product id as hexadecimal text, empty when unknown
  std::string SerialNumber;  // USB serial number, may be empty
  std::string Product;       // USB product name, may be empty
};

// Every serial port the system knows, in the system's order.
util::Result<std::vector<SerialPortInfo>> ListSerialPorts();

}  // namespace platform
