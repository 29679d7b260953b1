// The program run as a process: its command line, exit statuses, usage text and self-test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "esp/loader.h"
#include "image_builder.h"
#include "process.h"
#include "util/program.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct Outcome {
  int status = -1;  // exit status, or minus the signal that ended it
  std::string out, err;
};

// Runs the program to its end, with its home and configuration folders inside `home`.
Outcome runOvelio(const Args& args, const fs::path& home, const fs::path& scratch) {
  // Out and Err are read only after Wait has returned, so both hold everything the ended process
  // wrote.
  programtest::Process program(args, home, scratch, "ovelio");
  Outcome o;
  o.status = program.Wait();
  o.out = program.Out();
  o.err = program.Err();
  return o;
}

// The usage text is compared whole, so a change to any flag's name, order or help line must be
// made here too. The origin's default comes from util::DefaultOrigin.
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

// Each test gets a fresh scratch folder with a home inside it. home is declared after scratch
// because it is built from scratch's path, and SetUp creates it before any run.
class Program : public testing::Test {
 protected:
  Outcome run(const Args& args) { return runOvelio(args, home, scratch.path()); }
  bool homeUntouched() { return fs::is_empty(home); }

  testimage::TempDir scratch;
  fs::path home = scratch / "home";
  void SetUp() override { fs::create_directory(home); }
};

// Each bad command line must exit 2, print the parser's one-line message and then the usage on
// standard error, write nothing to standard output and make nothing in home. Two dashes count as
// one, so --verbose is reported as -verbose, but three dashes are bad syntax.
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
  // Help wins over a flag before it and ends the run before the bogus flag after it is seen.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help"}, Args{"-headless", "-h", "-bogus"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, usage);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(homeUntouched());
  }
}

// The expected line embeds the size from esp::StubSize, so it follows the bundled stub.
TEST_F(Program, SelfTestPrintsItsLineAndNothingElseRuns) {
  auto stubBytes = esp::StubSize();
  ASSERT_TRUE(stubBytes.has_value()) << stubBytes.error().Message();
  std::string line = "{\"passed\":true,\"version\":\"0.4.1\",\"edition\":\"desktop\",\"chip\":\"ESP32-C3\",\"stub_bytes\":" +
                     std::to_string(*stubBytes) + ",\"factory\":\"Ovelio-Factory-Default-v1.1.2\"}\n";
  std::string state = (scratch / "state").string();
  for (const Args& args : {
           // Parsing stops after -- or at the first non-flag argument (- or later), so the bad
           // flags behind them go unseen. Whatever else is set, the self-test runs alone and makes
           // no folder.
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
