/*
 * Forwards each esp::Port call to the board's host side after checking that the port is still
 * open. It also records the DTR, RTS, rate and timeout that the getters report.
 */
#include "sim/host_port.h"

#include "platform/serial_line.h"

namespace sim {

HostPort::~HostPort() { (void)Close(); }  // teardown

util::Status HostPort::open() const {
  if (closed_) return util::Fail(platform::ErrPortClosed);
  return {};
}

util::Status HostPort::Close() {
  // The exchange makes only the first Close release the lines; later calls, including the
  // destructor's, get ErrPortClosed.
  if (closed_.exchange(true)) return util::Fail(platform::ErrPortClosed);
  // Closing a tty drops the modem lines (HUPCL); the auto-reset circuit sees that.
  if (rts_) board_->SetModemLine(ModemLine::RTS, false, false);
  if (dtr_) board_->SetModemLine(ModemLine::DTR, false, false);
  // Wakes any Read or Write blocked in the board so that it can see closed_ set.
  board_->Wake();
  return {};
}

util::Result<size_t> HostPort::Read(std::span<unsigned char> buf) {
  TRY(open());
  auto deadline = Clock::now() + std::chrono::nanoseconds(readTimeoutNs_.load());
  size_t n = board_->HostRead(buf, deadline, [this] { return closed_.load(); });
  // A close during the wait turns the read into ErrPortClosed, even if bytes arrived.
  if (closed_) return util::Fail(platform::ErrPortClosed);
  return n;
}

util::Result<size_t> HostPort::Write(std::span<const unsigned char> data) {
  TRY(open());
  if (!board_->HostWrite(data, [this] { return closed_.load(); })) return util::Fail(platform::ErrPortClosed);
  return data.size();
}

util::Status HostPort::ResetInputBuffer() {
  TRY(open());
  board_->HostDropInput();
  return {};
}

util::Status HostPort::SetBaudRate(int baud) {
  TRY(open());
  if (baud <= 0) return util::Fail(util::Errorf("unsupported baud rate {}", baud));
  board_->SetHostBaud(baud);
  baud_ = baud;
  return {};
}

util::Status HostPort::SetDTR(bool level) {
  dtr_ = level;  // recorded even when the line refuses
  TRY(open());
  board_->SetModemLine(ModemLine::DTR, level);
  return {};
}

util::Status HostPort::SetRTS(bool level) {
  TRY(open());
  // Unlike DTR, the RTS level is recorded only while the port is open.
  rts_ = level;
  board_->SetModemLine(ModemLine::RTS, level);
  return {};
}

util::Status HostPort::SetReadTimeout(std::chrono::nanoseconds timeout) {
  TRY(open());
  // A negative timeout becomes 0, which puts a later read's deadline at the moment of the call.
  readTimeoutNs_ = timeout.count() < 0 ? 0 : timeout.count();
  return {};
}

}  // namespace sim
