/*
 * Implements esp::Port over a shared Board. The port's own atomics hold its open state, modem line
 * levels, rate and read timeout, so the getters answer without asking the board.
 */
#pragma once
// The host's end of the simulated serial link, in this process.
#include <atomic>
#include <memory>

#include "esp/port.h"
#include "sim/board.h"

namespace sim {

class HostPort final : public esp::Port {
 public:
  explicit HostPort(std::shared_ptr<Board> board) : board_(std::move(board)) {}
  ~HostPort() override;

  int BaudRate() const override { return baud_; }
  util::Status Close() override;
  bool DTR() const override { return dtr_; }
  util::Result<size_t> Read(std::span<unsigned char> buf) override;
  util::Status ResetInputBuffer() override;
  util::Status SetBaudRate(int baud) override;
  util::Status SetDTR(bool level) override;
  util::Status SetRTS(bool level) override;
  util::Status SetReadTimeout(std::chrono::nanoseconds timeout) override;
  util::Result<size_t> Write(std::span<const unsigned char> data) override;

 private:
  util::Status open() const;

  // Shared ownership keeps the board alive as long as the port holds it.
  std::shared_ptr<Board> board_;
  // Once set it stays set, and every call other than the getters then fails.
  std::atomic<bool> closed_ = false;
  std::atomic<bool> dtr_ = false;
  std::atomic<bool> rts_ = false;
  std::atomic<int> baud_ = 115200;
  // The read timeout is 100 ms until SetReadTimeout changes it.
  std::atomic<int64_t> readTimeoutNs_ = 100'000'000;
};

}  // namespace sim
