// The single-instance lock against itself, other processes, a killed holder and started programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "image_builder.h"
#include "instance/instance.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string lockPath(const testimage::TempDir& dir) { return (dir / "instance.lock").string(); }

// Counts the entries of /proc/self/fd, so it works only on Linux. The iterator's own descriptor is
// counted alike on every call, so differences between calls stay exact.
int openFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// True when the process has the lock file open.
bool holdsLockFile(pid_t pid, const std::string& path) {
  // With an error_code, the iterator ends at once if the process is gone or its fd folder can't be
  // read, giving false instead of throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // Each fd entry is a link to the opened file's path; a failed read gives an empty path, which
    // never matches.
    if (fs::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

void expectRunning(const util::Result<instance::Lock>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(instance::ErrAlreadyRunning));
  EXPECT_EQ(r.error().Message(), "Ovelio 玩法社区已在运行，请切换回已有窗口");
}

// A child process that takes the lock, says so on a pipe and then waits to be killed.
class Holder {
 public:
  // The parent blocks on the pipe until the child reports, so the lock is already held when the
  // constructor returns and the test's own Acquire is sure to meet it.
  explicit Holder(const std::string& folder) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      // The child never leaves the pause loop, so lock is never destroyed and stays held until the
      // process is killed.
      auto lock = instance::Acquire(folder);
      char ok = lock ? 'y' : 'n';
      (void)!::write(p[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    char got = 0;
    EXPECT_EQ(::read(p[0], &got, 1), 1);
    EXPECT_EQ(got, 'y');
    ::close(p[0]);
  }
  ~Holder() { Kill(); }
  // Kill waits for the child, so its descriptors are closed before the next Acquire. Setting pid_
  // to -1 makes later calls do nothing, the destructor's among them.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(Acquire, CreatesAnEmptyOwnerOnlyFileThatOutlivesTheLock) {
  testimage::TempDir dir;
  // Under umask 022 a 0644 file would still pass, so seeing 0600 shows the mode comes from Acquire
  // itself. The umask is restored before any assertion can return early.
  mode_t was = ::umask(022);
  {
    auto lock = instance::Acquire(dir.path().string());
    ::umask(was);
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    EXPECT_EQ(fs::status(lockPath(dir)).permissions(), fs::perms(0600));
  }
  EXPECT_TRUE(fs::is_regular_file(lockPath(dir)));
  EXPECT_EQ(fs::file_size(lockPath(dir)), 0u);
  auto again = instance::Acquire(dir.path().string());
  EXPECT_TRUE(again.has_value());
}

TEST(Acquire, AnExistingFileIsNeitherTruncatedNorRewritten) {
  testimage::TempDir dir;
  std::ofstream(lockPath(dir)) << "left by someone";
  fs::permissions(lockPath(dir), fs::perms(0644));
  {
    auto lock = instance::Acquire(dir.path().string());
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  }
  std::ifstream in(lockPath(dir));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "left by someone");
  EXPECT_EQ(fs::status(lockPath(dir)).permissions(), fs::perms(0644));
}

TEST(Acquire, ASecondLockInTheSameProcessIsRefusedUntilReleased) {
  testimage::TempDir dir;
  auto first = instance::Acquire(dir.path().string());
  ASSERT_TRUE(first.has_value());
  // Counted while the first lock is held, so the refused attempt must return with no descriptor
  // left open.
  int fds = openFds();
  expectRunning(instance::Acquire(dir.path().string()));
  EXPECT_EQ(openFds(), fds) << "the refused attempt keeps its descriptor";

  first->Release();
  EXPECT_EQ(openFds(), fds - 1);
  first->Release();  // a second release does nothing
  auto second = instance::Acquire(dir.path().string());
  EXPECT_TRUE(second.has_value());
}

TEST(Acquire, OpenErrorsComeBackAsTheyAreAndCreateNoFolder) {
  testimage::TempDir dir;
  std::string missing = (dir / "missing").string();
  auto r = instance::Acquire(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(instance::ErrAlreadyRunning));
  // The text is open's own error for the missing folder, and no folder is created on the way.
  EXPECT_EQ(r.error().Message(), "open " + missing + "/instance.lock: No such file or directory");
  EXPECT_FALSE(fs::exists(missing));

  // A link planted at the lock file's place is not followed.
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", lockPath(dir));
  auto linked = instance::Acquire(dir.path().string());
  ASSERT_FALSE(linked.has_value());
  // This is the ELOOP error text; the victim still holding its four bytes shows nothing was
  // truncated through the link.
  EXPECT_EQ(linked.error().Message(), "open " + lockPath(dir) + ": Too many levels of symbolic links");
  EXPECT_EQ(fs::file_size(dir / "victim"), 4u);
}

TEST(Acquire, AnotherProcessHoldingItRefusesUsAndAKilledHolderDoesNotBlock) {
  testimage::TempDir dir;
  Holder holder(dir.path().string());
  expectRunning(instance::Acquire(dir.path().string()));
  holder.Kill();  // SIGKILL: nothing of its own runs on the way out
  // The lock file stays after its holder dies, so being held depends on a live descriptor, not on
  // the file being there.
  EXPECT_TRUE(fs::exists(lockPath(dir)));
  auto lock = instance::Acquire(dir.path().string());
  EXPECT_TRUE(lock.has_value());
}

TEST(Acquire, AStartedProgramDoesNotInheritTheLock) {
  testimage::TempDir dir;
  auto lock = instance::Acquire(dir.path().string());
  ASSERT_TRUE(lock.has_value());

  // posix_spawn returns once the child has executed the program.
  pid_t child = -1;
  const char* argv[] = {"sleep", "600", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  EXPECT_FALSE(holdsLockFile(child, lockPath(dir)));
  EXPECT_TRUE(holdsLockFile(::getpid(), lockPath(dir)));

  // holdsLockFile only looks at descriptors; this Acquire tests the lock itself.
  lock->Release();
  auto next = instance::Acquire(dir.path().string());
  EXPECT_TRUE(next.has_value()) << "the still running child keeps no hold on the lock";

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
