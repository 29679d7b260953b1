// The program run as a process: its command line, exit statuses, usage text and self-test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "esp/loader.h"
#include "image_builder.h"
#include "util/program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct Outcome {
  int status = -1;  // exit status, or minus the signal that ended it
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the program with its home and configuration folders inside `home`, so a folder it
// creates there is seen, and its standard output and error in files.
Outcome runOvelio(const Args& args, const fs::path& home, const fs::path& scratch) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    if (!std::strncmp(*e, "HOME=", 5) || !std::strncmp(*e, "XDG_CONFIG_HOME=", 16)) continue;
    env.emplace_back(*e);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Args all = {OVELIO_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  fs::path out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, OVELIO_PATH, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  Outcome o;
  if (rc != 0) return o;

  int status = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the program did not end";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  o.out = slurp(out);
  o.err = slurp(err);
  return o;
}

const std::string usage =
    "Usage of ovelio:\n"
    "  -headless\n"
    "    \tServe the UI on a private loopback HTTP listener (development)\n"
    "  -listen value\n"
    "    \tLoopback listener for -headless (default \"127.0.0.1:0\")\n"
    "  -self-test\n"
    "    \tCheck the bundled flasher stub and factory firmware, print JSON and exit\n"
    "  -state-dir value\n"
    "    \tOverride the private settings directory\n"
    "  -origin value\n"
    "    \tCommunity site origin (default \"" +
    std::string(util::DefaultOrigin) + "\")\n";

class Program : public testing::Test {
 protected:
  Outcome run(const Args& args) { return runOvelio(args, home, scratch.path()); }
  bool homeUntouched() { return fs::is_empty(home); }

  testimage::TempDir scratch;
  fs::path home = scratch / "home";
  void SetUp() override { fs::create_directory(home); }
};

TEST_F(Program, CommandLineErrorsExitTwoWithTheProblemAndTheUsage) {
  struct Case {
    Args args;
    std::string problem;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-self-test", "--verbose"}, "flag provided but not defined: -verbose"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-self-test", "--state-dir"}, "flag needs an argument: -state-dir"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"-self-test=yes"}, "invalid boolean value \"yes\" for -self-test: parse error"},
      {{"---self-test"}, "bad flag syntax: ---self-test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.problem + "\n" + usage);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(homeUntouched());
  }
}

TEST_F(Program, HelpPrintsTheUsageAndExitsZero) {
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help"}, Args{"-headless", "-h", "-bogus"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, usage);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(homeUntouched());
  }
}

TEST_F(Program, SelfTestPrintsItsLineAndNothingElseRuns) {
  auto stubBytes = esp::StubSize();
  ASSERT_TRUE(stubBytes.has_value()) << stubBytes.error().Message();
  std::string line = "{\"passed\":true,\"version\":\"0.4.1\",\"edition\":\"desktop\",\"chip\":\"ESP32-C3\",\"stub_bytes\":" +
                     std::to_string(*stubBytes) + ",\"factory\":\"Ovelio-Factory-Default-v1.1.2\"}\n";
  std::string state = (scratch / "state").string();
  for (const Args& args : {
           Args{"-self-test"},
           Args{"--self-test"},
           Args{"-self-test=true"},
           Args{"-self-test=1", "-self-test"},
           Args{"-self-test", "--", "-bogus"},  // parsing stops at "--"
           Args{"-self-test", "-", "-bogus"},
           Args{"-self-test", "later", "-headless=maybe"},
           Args{"-self-test", "-headless", "-state-dir", state},
           Args{"-headless", "-listen", "0.0.0.0:1", "--self-test", "-state-dir=" + state, "-origin", "http://x"},
       }) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, line);
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(state)) << "no state folder";
    EXPECT_TRUE(homeUntouched()) << "no configuration folder";
  }
}

}  // namespace
