// The command line reader against tables of argument lists: values, where parsing stops, errors.
#include "util/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// The program's own options, so the tables read like real command lines.
struct Options {
  // flags is declared first, so it is built before the reference members that register options
  // with it; each reference shows its option's parsed value once Parse has run.
  util::Flags flags{"ovelio"};
  const bool& headless = flags.Switch("headless", false, "Serve over loopback");
  const std::string& listen = flags.Text("listen", "127.0.0.1:0", "Listener address");
  const bool& selfTest = flags.Switch("self-test", false, "Check and exit");
  const std::string& stateDir = flags.Text("state-dir", "", "State folder");
};

// Expected values, with defaults equal to those registered in Options, so a case names only what
// changes.
struct Parsed {
  bool headless = false;
  std::string listen = "127.0.0.1:0";
  bool selfTest = false;
  std::string stateDir;
  Args rest;
};

// Switches take =value but never a separate argument; text options take =value or the next
// argument whatever it looks like; one or two dashes mean the same; the last value wins; parsing
// stops at the first non-flag, a bare dash or an empty string, or just after a consumed "--".
TEST(Flags, ValuesAndWhereParsingStops) {
  struct Case {
    Args args;
    Parsed want;
  } cases[] = {
      {{}, {}},
      {{"-headless"}, {.headless = true}},
      {{"--headless"}, {.headless = true}},
      {{"-headless=false"}, {}},
      {{"-headless", "-headless=0"}, {}},
      {{"-self-test=true", "-headless=T"}, {.headless = true, .selfTest = true}},
      {{"-headless=1", "-self-test=True"}, {.headless = true, .selfTest = true}},
      {{"-self-test=TRUE", "-headless=t"}, {.headless = true, .selfTest = true}},
      {{"-headless=f", "-self-test=F"}, {}},
      {{"-headless=FALSE", "-self-test=False"}, {}},
      {{"-listen=127.0.0.1:8080"}, {.listen = "127.0.0.1:8080"}},
      {{"--listen", "127.0.0.1:9"}, {.listen = "127.0.0.1:9"}},
      {{"-listen="}, {.listen = ""}},
      {{"-listen=a=b"}, {.listen = "a=b"}},
      {{"-state-dir", "-headless"}, {.stateDir = "-headless"}},  // the next argument whatever it is
      {{"-state-dir", "--"}, {.stateDir = "--"}},
      {{"-state-dir", ""}, {.stateDir = ""}},
      {{"-listen=x", "-listen=y"}, {.listen = "y"}},
      {{"-state-dir", "/a b", "-headless"}, {.headless = true, .stateDir = "/a b"}},
      // A switch never takes the next argument: "false" is where parsing stops.
      {{"-headless", "false", "-self-test"}, {.headless = true, .rest = {"false", "-self-test"}}},
      {{"plain", "-headless"}, {.rest = {"plain", "-headless"}}},
      {{"-headless", "--", "-self-test", "x"}, {.headless = true, .rest = {"-self-test", "x"}}},
      {{"--", "--"}, {.rest = {"--"}}},
      {{"-", "-headless"}, {.rest = {"-", "-headless"}}},
      {{"", "-headless"}, {.rest = {"", "-headless"}}},
      // Once parsing stops, what follows is not looked at, errors included.
      {{"-self-test", "stop", "-bogus", "-listen"}, {.selfTest = true, .rest = {"stop", "-bogus", "-listen"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A fresh Options for every case, since parsed values stay in the table.
    Options o;
    auto st = o.flags.Parse(c.args);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(o.headless, c.want.headless);
    EXPECT_EQ(o.listen, c.want.listen);
    EXPECT_EQ(o.selfTest, c.want.selfTest);
    EXPECT_EQ(o.stateDir, c.want.stateDir);
    // Rest holds every argument from where parsing stopped, none of them examined.
    EXPECT_EQ(o.flags.Rest(), c.want.rest);
  }
}

// Unknown names are matched case-sensitively and reported with one dash whatever was typed; a text
// option needs something after it; booleans accept only the truth spellings; three dashes or an
// empty name before "=" are bad syntax.
TEST(Flags, ErrorsNameTheProblem) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-headless", "-Headless"}, "flag provided but not defined: -Headless"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-headless", "--state-dir"}, "flag needs an argument: -state-dir"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"-self-test="}, "invalid boolean value \"\" for -self-test: parse error"},
      {{"-headless=yes"}, "invalid boolean value \"yes\" for -headless: parse error"},
      {{"-headless=tRUE"}, "invalid boolean value \"tRUE\" for -headless: parse error"},
      {{"---headless"}, "bad flag syntax: ---headless"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options o;
    auto st = o.flags.Parse(c.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    // None of these counts as a help request, which callers tell apart through ErrHelp.
    EXPECT_FALSE(st.error().Is(util::ErrHelp));
  }
}

// Texts keeps one entry per occurrence in order, duplicates and empty values included, and a value
// taken from the next argument may itself look like a flag.
TEST(Flags, ARepeatedOptionKeepsEveryValueInOrder) {
  struct Case {
    Args args;
    Args want;
    Args rest;
  } cases[] = {
      {{}, {}, {}},
      {{"-port", "/dev/pts/3"}, {"/dev/pts/3"}, {}},
      {{"--port=/dev/pts/3", "-headless", "-port", "/dev/pts/4"}, {"/dev/pts/3", "/dev/pts/4"}, {}},
      {{"-port=", "-port", "-port"}, {"", "-port"}, {}},
      {{"-port=a", "-port=a"}, {"a", "a"}, {}},
      {{"-port=a", "--", "-port=b"}, {"a"}, {"-port=b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options o;
    // Declared before Parse; the returned reference then holds every collected value.
    const auto& ports = o.flags.Texts("port", "Extra port");
    auto st = o.flags.Parse(c.args);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(ports, c.want);
    EXPECT_EQ(o.flags.Rest(), c.rest);
  }
  // A repeatable option still needs its value, so a trailing -port fails.
  Options o;
  (void)o.flags.Texts("port", "Extra port");
  auto st = o.flags.Parse({"-headless", "-port"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "flag needs an argument: -port");
}

// -h and -help, with one or two dashes and with any =value, report ErrHelp while the program has
// not declared help itself.
TEST(Flags, HelpIsAskedForUnlessTheProgramDeclaresIt) {
  for (const Args& args : {Args{"-h"}, Args{"--h"}, Args{"-help"}, Args{"--help"}, Args{"-headless", "-help=x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Options o;
    auto st = o.flags.Parse(args);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(util::ErrHelp));
  }
  // Once help is declared as a switch, --help parses like any other flag and no help error is
  // raised.
  util::Flags own("tool");
  const bool& help = own.Switch("help", false, "Explain");
  ASSERT_TRUE(own.Parse({"--help"}).has_value());
  EXPECT_TRUE(help);
}

// Each option gets a name line, with " value" for text options, then one tab-indented line per
// line of help; a default is added, quoted for text, unless it is false or empty.
TEST(Flags, UsageListsEveryOptionInOrderWithHelpAndDefault) {
  util::Flags f("ovelio");
  (void)f.Switch("headless", false, "Serve the UI");  // declared only
  (void)f.Text("listen", "127.0.0.1:0", "Loopback listener");
  (void)f.Switch("verbose", true, "Say more\nabout everything");
  (void)f.Text("state-dir", "", "Override the folder");
  (void)f.Text("name", "say \"hi\"", "Greeting");
  (void)f.Texts("port", "Extra port; repeatable");
  EXPECT_EQ(f.Usage(),
            "Usage of ovelio:\n"
            "  -headless\n"
            "    \tServe the UI\n"
            "  -listen value\n"
            "    \tLoopback listener (default \"127.0.0.1:0\")\n"
            "  -verbose\n"
            "    \tSay more\n"
            "    \tabout everything (default true)\n"
            "  -state-dir value\n"
            "    \tOverride the folder\n"
            "  -name value\n"
            "    \tGreeting (default \"say \\\"hi\\\"\")\n"
            "  -port value\n"
            "    \tExtra port; repeatable\n");
}

// Only these six spellings per truth value are read; anything else, mixed case or a leading space
// included, gives no value.
TEST(ParseTruth, GoSetOnly) {
  for (const char* y : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(util::ParseTruth(y), true) << y;
  for (const char* n : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(util::ParseTruth(n), false) << n;
  for (const char* bad : {"", "yes", "no", "on", "2", "tRuE", " true"}) EXPECT_FALSE(util::ParseTruth(bad)) << bad;
}

}  // namespace
