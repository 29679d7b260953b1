#pragma once
// A serial line over POSIX termios. Works on real USB serial ports and on pseudo-terminals.
// Close may come from another thread: it wakes any pending read or write, waits for them to
// leave, and only then releases the descriptor, so a reused descriptor is never touched.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "util/error.h"

namespace platform {

inline constexpr util::Sentinel ErrPortClosed{"serial port is closed"};

class SerialLine {
 public:
  // Opens `path` at `baud`, 8N1 raw, with RTS and DTR de-asserted right after opening.
  static util::Result<std::unique_ptr<SerialLine>> Open(const std::string& path, int baud);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Waits at most the read time-out; a time-out yields 0 bytes and no error.
  util::Result<size_t> Read(std::span<unsigned char> buf);
  util::Result<size_t> Write(std::span<const unsigned char> data);
  util::Status SetReadTimeout(std::chrono::nanoseconds t);
  util::Status ResetInputBuffer();
  util::Status SetBaudRate(int baud);
  util::Status SetDTR(bool level);
  util::Status SetRTS(bool level);
  util::Status Close();

 private:
  SerialLine(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  // Marks one operation in progress; fails once the line is closed.
  util::Status enter();
  void leave();
  util::Status modemLine(int bit, bool level);

  int fd_;
  int wakeFd_;  // an eventfd that Close signals to wake poll()
  std::chrono::nanoseconds readTimeout_{std::chrono::milliseconds(100)};
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
};

// The termios speed constant for a rate, or an error when the platform has none.
util::Result<unsigned> BaudConstant(int baud);

}  // namespace platform
