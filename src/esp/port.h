#pragma once
// The serial line as the loader sees it.
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "util/error.h"

namespace esp {

class Port {
 public:
  virtual ~Port() = default;
  // The rate last set successfully.
  virtual int BaudRate() const = 0;
  // Closes the line; pending and later reads and writes fail. May come from another thread.
  virtual util::Status Close() = 0;
  // The DTR level last requested.
  virtual bool DTR() const = 0;
  // Reads what has arrived, waiting at most the read time-out; a time-out yields 0 bytes.
  virtual util::Result<size_t> Read(std::span<unsigned char> buf) = 0;
  virtual util::Status ResetInputBuffer() = 0;
  virtual util::Status SetBaudRate(int baud) = 0;
  virtual util::Status SetDTR(bool level) = 0;
  virtual util::Status SetRTS(bool level) = 0;
  virtual util::Status SetReadTimeout(std::chrono::nanoseconds timeout) = 0;
  virtual util::Result<size_t> Write(std::span<const unsigned char> data) = 0;
};

// Opens a serial device at `baud`, 8N1, RTS and DTR de-asserted.
util::Result<std::unique_ptr<Port>> OpenSerial(const std::string& path, int baud);

}  // namespace esp
