// The user's folders and language from the environment, with the environment set per case.
#include "platform/user_dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

// Sets variables for one test and puts the previous values back afterwards.
class UserDirs : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(UserDirs, HomeFromTheEnvironmentElseTheUserDatabase) {
  set("HOME", "/home/someone");
  EXPECT_EQ(platform::HomeDir().value(), "/home/someone");

  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (const char* unset : {"", static_cast<const char*>(nullptr)}) {
    set("HOME", unset);
    auto home = platform::HomeDir();
    ASSERT_TRUE(home.has_value()) << home.error().Message();
    EXPECT_EQ(*home, pw->pw_dir);
  }
}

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
