// The user's folders and language from the environment, with the environment set per case.
#include "platform/user_dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "scoped_env.h"

namespace {

// Each test owns one ScopedEnv, and every variable a case changes goes through set() on that one
// object.
class UserDirs : public ::testing::Test {
 protected:
  void set(const std::string& name, const char* value) { env_.Set(name, value); }

 private:
  testenv::ScopedEnv env_;
};

// Both an empty HOME and an unset one (nullptr) must fall back to the home folder that the user
// database holds for the real user id.
TEST_F(UserDirs, HomeFromTheEnvironmentElseTheUserDatabase) {
  set("HOME", "/home/someone");
  EXPECT_EQ(platform::HomeDir().value(), "/home/someone");

  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // The cast gives the braced list one element type, const char*, so the loop tries both an empty
  // value and an unset variable.
  for (const char* unset : {"", static_cast<const char*>(nullptr)}) {
    set("HOME", unset);
    auto home = platform::HomeDir();
    ASSERT_TRUE(home.has_value()) << home.error().Message();
    EXPECT_EQ(*home, pw->pw_dir);
  }
}

// Only an absolute XDG_CONFIG_HOME is taken as it stands. An unset, empty or relative value gives
// HOME followed by "/.config".
TEST_F(UserDirs, ConfigFolder) {
  set("HOME", "/home/someone");
  struct Case {
    const char* xdg;
    const char* want;
  } cases[] = {
      {nullptr, "/home/someone/.config"},
      {"", "/home/someone/.config"},
      {"relative/config", "/home/someone/.config"},
      {"/srv/config", "/srv/config"},
  };
  for (const auto& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg);
    auto got = platform::ConfigDir();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << (c.xdg ? c.xdg : "(unset)");
  }
}

// The rows check the order LC_ALL, then LC_MESSAGES, then LANG. Empty values are passed over, and
// so are C and POSIX with or without a codeset. The codeset and modifier are dropped and the
// underscore becomes a hyphen, so "fr_FR@euro" gives "fr-FR". When every variable is empty, C or
// POSIX, the result is empty.
TEST_F(UserDirs, PreferredLanguageFromTheMessagesLocale) {
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, nullptr, ""},
      {nullptr, nullptr, "zh_CN.UTF-8", "zh-CN"},
      {nullptr, "en_GB.UTF-8", "zh_CN.UTF-8", "en-GB"},
      {"fr_FR@euro", "en_GB.UTF-8", "zh_CN.UTF-8", "fr-FR"},
      {"", "", "de", "de"},
      {"C", "POSIX", "zh_TW.Big5", "zh-TW"},
      {"C.UTF-8", nullptr, "ja_JP.UTF-8", "ja-JP"},
      {"C", "POSIX.UTF-8", "", ""},
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.all);
    set("LC_MESSAGES", c.messages);
    set("LANG", c.lang);
    EXPECT_EQ(platform::PreferredLanguage(), c.want)
        << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " " << (c.lang ? c.lang : "-");
  }
}

}  // namespace
