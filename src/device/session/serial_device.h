#pragma once
// The device session over the serial loader.
#include <chrono>
#include <functional>

#include "device/session/device.h"
#include "device/session/ports.h"

namespace device {

// How a session opens ports and how long its restart check waits. The defaults are the
// product's; tests shorten the waits or open an in-process line instead of a device path.
struct SessionOptions {
  std::function<util::Result<std::unique_ptr<esp::Port>>(const std::string& path, int baud)> open = esp::OpenSerial;
  // Whether the path is the chip's own USB-JTAG-serial port.
  std::function<bool(const std::string& path)> usbJTAG;
  std::chrono::milliseconds settle{1500};        // before looking for the bootloader again
  std::chrono::milliseconds reopenWindow{5000};  // how long the port may take to come back
  std::chrono::milliseconds reopenRetry{200};
};

util::Result<std::unique_ptr<Device>> ConnectSerialWith(const std::string& path, ConnectMode mode,
                                                        int attempts, const LogFn& log, SessionOptions options);

// A short reset-into-bootloader pulse on a candidate port; true when the pulse went out.
bool quickBootloaderReset(const Candidate& candidate);
bool quickBootloaderResetWith(const Candidate& candidate, const SessionOptions& options);

}  // namespace device
