/*
 * Drives a serial device or pseudo-terminal opened non-blocking and raw, with an eventfd kept
 * beside it so Close can interrupt waits. Each public operation brackets its work between enter
 * and leave, which count active_ under mu_ and refuse to start once closed_ is set. Close sets
 * closed_, signals the eventfd so any poll in Read or Write returns, waits on idle_ until active_
 * drops to zero, and only then closes both descriptors. Read and Write loop between a non-blocking
 * call and poll on both descriptors.
 */
#include "platform/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"

namespace platform {

namespace {

// Formats "<what>: <strerror text>" from an errno value the caller saved.
util::Error sysError(const char* what, int err) { return util::Errorf("{}: {}", what, std::strerror(err)); }

struct Rate {
  int baud;
  speed_t constant;
};
// Rates missing from this table fail in BaudConstant, which scans it in order.
constexpr Rate kRates[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {3000000, B3000000},
};

// Sets 8 data bits, no parity, one stop bit and no hardware or software flow control; CLOCAL
// ignores modem control lines. VMIN and VTIME of 0 make read return at once with whatever is
// there, so Read does its own waiting with poll. An unsupported rate fails before the descriptor
// is touched.
util::Status applyMode(int fd, int baud) {
  auto speed = BaudConstant(baud);
  if (!speed) return util::Fail(speed.error());
  termios t{};
  if (tcgetattr(fd, &t) != 0) return util::Fail(sysError("get line settings", errno));
  cfmakeraw(&t);
  t.c_cflag &= ~(CSTOPB | PARENB | CSIZE | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, *speed);
  cfsetospeed(&t, *speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return util::Fail(sysError("set line settings", errno));
  return {};
}

}  // namespace

// For example, 115200 yields B115200, while 14400 yields "unsupported baud rate 14400".
util::Result<unsigned> BaudConstant(int baud) {
  for (const Rate& r : kRates) {
    if (r.baud == baud) return r.constant;
  }
  return util::Fail(util::Errorf("unsupported baud rate {}", baud));
}

util::Result<std::unique_ptr<SerialLine>> SerialLine::Open(const std::string& path, int baud) {
  // O_NONBLOCK keeps the open from waiting on the device and makes later reads and writes return
  // EAGAIN instead of blocking. Fd owns the descriptor, so each early return below closes it.
  Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return util::Fail(SysError("open", path, errno));
  // Linux raises DTR and RTS on open; drop them at once so an auto-reset circuit sees no pulse
  // (pseudo-terminals have no modem lines, so the error is ignored).
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd.Get(), TIOCMBIC, &lines);  // pty
  TRY(applyMode(fd.Get(), baud));
  // Only after this succeeds is the descriptor released from Fd into the object.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return util::Fail(sysError("eventfd", errno));
  return std::unique_ptr<SerialLine>(new SerialLine(fd.Release(), wake));
}

SerialLine::~SerialLine() { (void)Close(); }  // teardown

// The counter is what Close waits on, so each successful enter must be matched by one leave.
util::Status SerialLine::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return util::Fail(ErrPortClosed);
  active_++;
  return {};
}

// The last operation to leave wakes a Close that is waiting.
void SerialLine::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

util::Status SerialLine::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return util::Fail(ErrPortClosed);
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);  // wakeup
  idle_.wait(lock, [&] { return active_ == 0; });
  int rc = ::close(fd_);
  // errno is saved before the second close can overwrite it.
  int err = errno;
  ::close(wakeFd_);
  fd_ = wakeFd_ = -1;
  if (rc != 0) return util::Fail(sysError("close", err));
  return {};
}

util::Result<size_t> SerialLine::Read(std::span<unsigned char> buf) {
  TRY(enter());
  struct Leave {
    SerialLine* s;
    ~Leave() { s->leave(); }
  } guard{this};
  // The deadline is fixed once, so retries after EINTR or an empty read do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + readTimeout_;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return util::Fail(sysError("read", errno));
    // n == 0 on a tty with VMIN 0 means nothing is there yet; wait for data.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return size_t{0};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The cast truncates, so 99.6 ms left gives 99; adding 1 keeps poll from waking just short of
    // the deadline.
    int rc = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (rc < 0 && errno != EINTR) return util::Fail(sysError("poll", errno));
    // The wake descriptor is checked before the line, so a Close wins even when data arrived at
    // the same moment.
    if (fds[1].revents) return util::Fail(ErrPortClosed);
    if (fds[0].revents & (POLLERR | POLLNVAL)) return util::Fail(util::Errorf("read: device error"));
    if (fds[0].revents & POLLHUP) {
      // The other end went away (a pty whose master closed, a USB device unplugged).
      return util::Fail(util::Errorf("read: device disconnected"));
    }
  }
}

util::Result<size_t> SerialLine::Write(std::span<const unsigned char> data) {
  TRY(enter());
  struct Leave {
    SerialLine* s;
    ~Leave() { s->leave(); }
  } guard{this};
  size_t done = 0;
  // Partial writes advance done; an empty span returns 0 without writing.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return util::Fail(sysError("write", errno));
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
    // Waits up to a second for room and then retries; there is no overall deadline, only Close or
    // an error ends the loop.
    int rc = ::poll(fds, 2, 1000);
    if (rc < 0 && errno != EINTR) return util::Fail(sysError("poll", errno));
    if (fds[1].revents) return util::Fail(ErrPortClosed);
    if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) return util::Fail(util::Errorf("write: device disconnected"));
  }
  return done;
}

util::Status SerialLine::SetReadTimeout(std::chrono::nanoseconds t) {
  TRY(enter());
  // Takes effect from the next Read, which reads the value when it starts.
  readTimeout_ = t;
  leave();
  return {};
}

util::Status SerialLine::ResetInputBuffer() {
  TRY(enter());
  // Discards bytes received but not yet read.
  int rc = ::tcflush(fd_, TCIFLUSH);
  int err = errno;
  leave();
  if (rc != 0) return util::Fail(sysError("flush input", err));
  return {};
}

util::Status SerialLine::SetBaudRate(int baud) {
  TRY(enter());
  // Reapplies the whole raw mode, not only the speed.
  auto st = applyMode(fd_, baud);
  leave();
  return st;
}

util::Status SerialLine::modemLine(int bit, bool level) {
  TRY(enter());
  // TIOCMBIS raises the given modem lines and TIOCMBIC lowers them.
  int rc = ::ioctl(fd_, level ? TIOCMBIS : TIOCMBIC, &bit);
  int err = errno;
  leave();
  if (rc != 0) return util::Fail(sysError("set modem line", err));
  return {};
}

util::Status SerialLine::SetDTR(bool level) { return modemLine(TIOCM_DTR, level); }
util::Status SerialLine::SetRTS(bool level) { return modemLine(TIOCM_RTS, level); }

}  // namespace platform
