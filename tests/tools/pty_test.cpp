// The gadget on a pseudo-terminal: the real serial layer end to end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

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

TEST(Pty, SimgadgetPrintsItsPathServesAndEndsWithItsInput) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl(SIMGADGET_PATH, SIMGADGET_PATH, "--line-timing=off", "--flash-size=4M", nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string path;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') path += ch;
  ASSERT_FALSE(path.empty());
  {
    auto port = esp::OpenSerial(path, 115200);
    ASSERT_TRUE(port) << port.error().Message();
    expectRomSync(**port);
  }
  close(in[1]);  // end of standard input ends it
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(out[0]);
}

}  // namespace
}  // namespace simtest
