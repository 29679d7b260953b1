// The termios serial line on a real pseudo-terminal.
#include "platform/serial_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "platform/fd.h"

namespace {

using namespace std::chrono_literals;

struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) path = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  int master = -1;
  std::string path;
};

std::unique_ptr<platform::SerialLine> open(const Pty& pty) {
  auto line = platform::SerialLine::Open(pty.path, 115200);
  EXPECT_TRUE(line) << (line ? "" : line.error().Message());
  return line ? std::move(*line) : nullptr;
}

TEST(SerialLine, RoundTripAndTimeout) {
  Pty pty;
  auto line = open(pty);
  ASSERT_TRUE(line);
  const unsigned char out[] = {0xC0, 0x00, 0x11, 0xC0};
  ASSERT_EQ(line->Write(out).value(), sizeof out);
  unsigned char got[16];
  ASSERT_EQ(read(pty.master, got, sizeof got), 4);
  EXPECT_EQ(0, memcmp(got, out, 4));  // raw mode: nothing translated

  ASSERT_TRUE(line->SetReadTimeout(20ms));
  EXPECT_EQ(line->Read(got).value(), 0u);  // a time-out is no error
  ASSERT_EQ(write(pty.master, "\r\n\x03", 3), 3);
  EXPECT_EQ(line->Read(got).value(), 3u);
  EXPECT_EQ(got[0], '\r');
  EXPECT_EQ(got[2], 0x03);
}

TEST(SerialLine, RatesAndModemLines) {
  Pty pty;
  auto line = open(pty);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->SetBaudRate(460800));
  EXPECT_FALSE(line->SetBaudRate(123456));
  // A pseudo-terminal has no modem lines: the error comes back for the caller to ignore.
  EXPECT_FALSE(line->SetDTR(true));
}

TEST(SerialLine, DiscardsPendingInput) {
  Pty pty;
  auto line = open(pty);
  ASSERT_TRUE(line);
  // A second descriptor on the same terminal shows what is queued on the line's side.
  platform::Fd watch(::open(pty.path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(watch.Get(), 0);
  auto queued = [&] {
    int n = -1;
    return ::ioctl(watch.Get(), FIONREAD, &n) == 0 ? n : -1;
  };
  ASSERT_EQ(write(pty.master, "stale", 5), 5);
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (queued() != 5 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(queued(), 5);

  ASSERT_TRUE(line->ResetInputBuffer());
  EXPECT_EQ(queued(), 0);
  // What comes after the discard still arrives.
  ASSERT_EQ(write(pty.master, "new", 3), 3);
  ASSERT_TRUE(line->SetReadTimeout(30s));
  unsigned char got[8];
  ASSERT_EQ(line->Read(got).value(), 3u);
  EXPECT_EQ(0, memcmp(got, "new", 3));
}

TEST(SerialLine, CloseFromAnotherThreadEndsAPendingRead) {
  Pty pty;
  auto line = open(pty);
  ASSERT_TRUE(line);
  ASSERT_TRUE(line->SetReadTimeout(1h));
  std::jthread closer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(line->Close());
  });
  unsigned char got[8];
  auto r = line->Read(got);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrPortClosed));
  closer.join();
  EXPECT_FALSE(line->Write(got));  // later calls fail too, and never touch the old descriptor
  EXPECT_FALSE(line->Close());
}

TEST(SerialLine, OtherEndGoneIsAnError) {
  auto pty = std::make_unique<Pty>();
  auto line = open(*pty);
  ASSERT_TRUE(line);
  pty.reset();  // like a USB port unplugged
  ASSERT_TRUE(line->SetReadTimeout(1s));
  unsigned char got[8];
  EXPECT_FALSE(line->Read(got));
}

TEST(SerialLine, OpenErrorNamesThePath) {
  auto r = platform::SerialLine::Open("/dev/does-not-exist", 115200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open /dev/does-not-exist: No such file or directory");
}

}  // namespace
