// The gadget on a pseudo-terminal: the real serial layer end to end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "esp/port.h"
#include "frame_client.h"
#include "sim/gadget.h"
#include "sim/pty_server.h"

namespace simtest {
namespace {

// Eight sync replies with the ROM's value, counted up to the answer of a later command rather
// than until some silence.
void expectRomSync(esp::Port& port) {
  Client c(port);
  c.SendCommand(0x08, SyncData());
  c.SendCommand(0x0A, Words({0x40001000}));
  int replies = 0;
  while (auto rep = c.Next()) {
    if (rep->op == 0x0A) break;
    EXPECT_EQ(rep->op, 0x08);
    EXPECT_NE(rep->value, 0u);
    replies++;
  }
  EXPECT_EQ(replies, 8);
}

TEST(Pty, SyncRoundTripThroughTheSerialLayer) {
  sim::Config cfg;
  cfg.lineTiming = false;
  cfg.startMode = sim::Mode::Bootloader;
  sim::Gadget g(cfg);
  auto server = sim::PtyServer::Start(g.board());
  ASSERT_TRUE(server) << server.error().Message();
  auto port = esp::OpenSerial((*server)->Path(), 115200);
  ASSERT_TRUE(port) << port.error().Message();
  expectRomSync(**port);

  // The wire rate follows the protocol's baud change, whatever the pty was set to.
  Client c(**port);
  auto rep = c.Command(0x0F, Words({921600, 0}));
  ASSERT_TRUE(rep);
  ASSERT_TRUE((*port)->SetBaudRate(921600));
  auto magic = c.Command(0x0A, Words({0x40001000}));
  ASSERT_TRUE(magic);
  EXPECT_EQ(magic->value, 0x1B31506Fu);
  ASSERT_TRUE((*port)->Close());

  // A later client on the same pty, after the test put the chip back into the bootloader.
  g.EnterBootloader();
  auto again = esp::OpenSerial((*server)->Path(), 115200);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->ResetInputBuffer());
  expectRomSync(**again);
}

// A simgadget process with its standard input and output on pipes.
class SimgadgetProcess {
 public:
  explicit SimgadgetProcess(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    args.insert(args.begin(), SIMGADGET_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    EXPECT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execv(SIMGADGET_PATH, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~SimgadgetProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) (void)Wait();
    close(out_);
  }

  pid_t Pid() const { return pid_; }
  // The next line on its standard output, without the line feed; empty at its end.
  std::string Line() {
    std::string line;
    char ch;
    while (read(out_, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }
  // Closes its standard input, which ends it; the exit status, or -1.
  int Wait() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    int status = 0;
    pid_t pid = std::exchange(pid_, -1);
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

TEST(Pty, SimgadgetPrintsItsPathServesAndEndsWithItsInput) {
  SimgadgetProcess g({"--line-timing=off", "--flash-size=4M"});
  std::string path = g.Line();
  ASSERT_FALSE(path.empty());
  {
    auto port = esp::OpenSerial(path, 115200);
    ASSERT_TRUE(port) << port.error().Message();
    expectRomSync(**port);
  }
  EXPECT_EQ(g.Wait(), 0);  // end of standard input ends it
}

TEST(Pty, SimgadgetGoesBackToItsBootloaderOnSIGUSR1) {
  SimgadgetProcess g({"--link=usb-jtag", "--mode=silent"});
  std::string path = g.Line();
  ASSERT_FALSE(path.empty());
  auto port = esp::OpenSerial(path, 115200);
  ASSERT_TRUE(port) << port.error().Message();
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(kill(g.Pid(), SIGUSR1), 0);
    EXPECT_EQ(g.Line(), "bootloader");
    ASSERT_TRUE((*port)->ResetInputBuffer());
    expectRomSync(**port);
  }
  ASSERT_TRUE((*port)->Close());
  EXPECT_EQ(g.Wait(), 0);
}

TEST(Pty, SimgadgetRefusesAnUnknownLink) {
  SimgadgetProcess g({"--link=bluetooth"});
  EXPECT_EQ(g.Line(), "");
  EXPECT_EQ(g.Wait(), 2);
}

}  // namespace
}  // namespace simtest
