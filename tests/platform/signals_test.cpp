// The headless signal wait, in a child process: the stop signals blocked before a thread starts
// reach the waiting main thread and nothing else.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

constexpr int threadUnmasked = 100;
constexpr int blockFailed = 101;
constexpr int waitFailed = 102;

// Runs in the child: block, start a thread that lives on, report ready, wait.
[[noreturn]] void waitingChild(int ready) {
  if (!platform::BlockStopSignals()) ::_exit(blockFailed);
  int idle[2];
  if (::pipe(idle) != 0) ::_exit(blockFailed);
  std::atomic<bool> masked = false;
  std::thread other([&] {
    sigset_t mine;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    masked = sigismember(&mine, SIGINT) == 1 && sigismember(&mine, SIGTERM) == 1;
    char c;
    if (::write(ready, "r", 1) != 1) ::_exit(blockFailed);
    (void)!::read(idle[0], &c, 1);  // busy elsewhere, forever: a signal could land here
  });
  // The parent signals only after the thread has reported, so `masked` is set by then.
  auto sig = platform::WaitStopSignal();
  if (!masked) ::_exit(threadUnmasked);
  ::_exit(sig ? *sig : waitFailed);
}

TEST(StopSignals, TheFirstSignalEndsTheWaitOnTheMainThread) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      waitingChild(ready[1]);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal instead of receiving it";
    EXPECT_EQ(WEXITSTATUS(status), sig);
  }
}

}  // namespace
