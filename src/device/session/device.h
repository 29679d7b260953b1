#pragma once
// A connected gadget, as the device jobs use it, and the way a job obtains one.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/session/connect_mode.h"
#include "esp/loader.h"
#include "util/error.h"

namespace device {

class Device {
 public:
  virtual ~Device() = default;
  virtual util::Result<std::string> Chip() = 0;
  // Closes the port once; later calls do nothing. May come from a second thread.
  virtual util::Status Close() = 0;
  virtual util::Result<std::string> MAC() = 0;
  virtual util::Result<std::string> MD5(uint32_t offset, uint32_t size) = 0;
  // Starts the flasher stub, identifies and attaches the flash and raises the line rate
  // (0 keeps it). Gives the flash size in bytes, 0 when it is not identified.
  virtual util::Result<int64_t> Prepare(int baud) = 0;
  virtual util::Result<esp::Bytes> Read(uint32_t offset, uint32_t size, esp::Progress progress = nullptr) = 0;
  // Restarts the gadget into its firmware and makes sure it left the ROM bootloader.
  virtual util::Status Reset() = 0;
  virtual util::Result<esp::SecurityFlags> Security() = 0;
  virtual util::Status Write(const std::vector<esp::Segment>& segments, esp::Progress progress = nullptr) = 0;
};

using LogFn = std::function<void(const std::string&)>;

// Opens a chip session on a port: (path, mode, attempts, log).
using Connector = std::function<util::Result<std::unique_ptr<Device>>(const std::string& path, ConnectMode mode,
                                                                      int attempts, const LogFn& log)>;

// The default connector, over the serial loader.
util::Result<std::unique_ptr<Device>> ConnectSerial(const std::string& path, ConnectMode mode, int attempts,
                                                    const LogFn& log);

}  // namespace device
