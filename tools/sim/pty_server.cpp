#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

util::Error sysError(const char* what, int err) { return util::Errorf("{}: {}", what, std::strerror(err)); }

// Data written to the master must pass the slave's line discipline untouched.
util::Status makeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return util::Fail(sysError("tcgetattr", errno));
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return util::Fail(sysError("tcsetattr", errno));
  return {};
}

// The host may have this much on its way to the chip before the pump stops reading the
// master; the pty's own buffer then blocks the host's writes, as a driver's would.
constexpr size_t kHostBacklog = 4096;
// Chip output kept for a host that is not reading.
constexpr size_t kMaxPending = 256 * 1024;

}  // namespace

util::Result<std::unique_ptr<PtyServer>> PtyServer::Start(std::shared_ptr<Board> board) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return util::Fail(sysError("posix_openpt", errno));
  auto fail = [&](const char* what, int err, int slave = -1) {
    if (slave >= 0) ::close(slave);
    ::close(master);
    return util::Fail(sysError(what, err));
  };
  if (grantpt(master) != 0) return fail("grantpt", errno);
  if (unlockpt(master) != 0) return fail("unlockpt", errno);
  std::array<char, 128> name{};
  if (ptsname_r(master, name.data(), name.size()) != 0) return fail("ptsname", errno);
  int slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) return fail("open pty slave", errno);
  if (auto st = makeRaw(slave); !st) {
    ::close(slave);
    ::close(master);
    return util::Fail(st.error());
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd", errno, slave);
  return std::unique_ptr<PtyServer>(new PtyServer(std::move(board), master, slave, wake, name.data()));
}

PtyServer::PtyServer(std::shared_ptr<Board> board, int master, int slave, int wake, std::string path)
    : board_(std::move(board)), master_(master), slave_(slave), wake_(wake), path_(std::move(path)) {
  board_->SetHostFollowsChip(true);
  board_->SetHostNotify([fd = wake_] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);  // wakeup
  });
  thread_ = std::jthread([this](std::stop_token st) { pump(st); });
}

PtyServer::~PtyServer() {
  board_->SetHostNotify(nullptr);
  thread_.request_stop();
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);  // wakeup
  thread_ = {};
  board_->SetHostFollowsChip(false);
  ::close(slave_);
  ::close(master_);
  ::close(wake_);
}

void PtyServer::pump(std::stop_token stop) {
  Bytes pending;
  pending.reserve(64 * 1024);
  size_t sent = 0;  // bytes of `pending` already written to the master
  std::array<unsigned char, 4096> buf{};
  auto never = [] { return false; };
  while (!stop.stop_requested()) {
    // Chip -> host: whatever has arrived goes to the master.
    for (;;) {
      size_t n = board_->HostRead(buf, Clock::now(), never);
      if (n == 0) break;
      pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    while (sent < pending.size()) {
      ssize_t w = ::write(master_, pending.data() + sent, pending.size() - sent);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    if (sent == pending.size()) {
      pending.clear();
      sent = 0;
    } else if (pending.size() > kMaxPending) {
      size_t drop = pending.size() - kMaxPending;
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(drop));
      sent = sent > drop ? sent - drop : 0;
    }

    // Host -> chip, paced so the backlog stays within a driver buffer.
    size_t backlog = board_->ChipInFlight();
    bool room = backlog < kHostBacklog;
    if (room) {
      ssize_t r = ::read(master_, buf.data(), std::min(buf.size(), kHostBacklog - backlog));
      if (r > 0) {
        board_->HostWrite(std::span(buf.data(), static_cast<size_t>(r)), never);
        continue;
      }
    }

    // Sleep until chip output is due, the master has input or room, or a wake-up.
    auto now = Clock::now();
    auto next = board_->HostDeliveryTime();
    if (!room) next = std::min(next, now + std::chrono::milliseconds(1));
    timespec ts{};
    timespec* tsp = nullptr;
    if (next != Clock::time_point::max()) {
      auto d = std::max<Clock::duration>(next - now, Clock::duration::zero());
      d = std::min<Clock::duration>(d, std::chrono::seconds(1));
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      tsp = &ts;
    }
    short masterEvents = static_cast<short>((room ? POLLIN : 0) | (sent < pending.size() ? POLLOUT : 0));
    pollfd fds[2] = {{master_, masterEvents, 0}, {wake_, POLLIN, 0}};
    int rc = ::ppoll(fds, 2, tsp, nullptr);
    if (rc < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      uint64_t v = 0;
      (void)!::read(wake_, &v, sizeof v);  // drain
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      // No client has the slave open in a usable way; do not spin on the hang-up.
      struct timespec pause{0, 5'000'000};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace sim
