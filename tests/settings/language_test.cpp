// Language values and the default folders, with the environment set per case.
#include <gtest/gtest.h>

#include "image_builder.h"
#include "scoped_env.h"
#include "settings/language.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;

// Matching is exact and case-sensitive. Only "auto", "zh" and "en" pass; upper case, a trailing
// space, another code or a region tag all fail.
TEST(Language, ValidValuesAreExact) {
  for (const char* ok : {"auto", "zh", "en"}) EXPECT_TRUE(settings::validLanguage(ok)) << ok;
  for (const char* bad : {"", "EN", "Zh", "auto ", "fr", "zh-CN"}) EXPECT_FALSE(settings::validLanguage(bad)) << bad;
}

// The cases show that surrounding whitespace, letter case and the separator are ignored. Any tag
// whose language is zh gives "zh", and any other non-empty text gives "en". Only the empty string
// gives "".
TEST(Language, FromATag) {
  struct Case {
    const char* tag;
    const char* want;
  } cases[] = {
      {"zh-Hant-TW", "zh"}, {"ZH_cn", "zh"}, {"  zh-CN\t", "zh"}, {"zh", "zh"},
      {"en-US", "en"},      {"ja-JP", "en"}, {"fr", "en"},        {"", ""},
      {"   ", "en"},  // blank but not empty: some language was named
  };
  for (const auto& c : cases) EXPECT_EQ(settings::languageFrom(c.tag), c.want) << "'" << c.tag << "'";
}

// SystemLanguage follows the messages locale. LANG zh_CN gives "zh", and a set LC_MESSAGES of
// de_DE takes precedence and gives "en". A C locale names no language and gives "".
TEST(Language, TheSystemsFromTheLocale) {
  testenv::ScopedEnv env;
  env.Set("LC_ALL", nullptr);
  env.Set("LC_MESSAGES", nullptr);
  env.Set("LANG", "zh_CN.UTF-8");
  EXPECT_EQ(settings::SystemLanguage(), "zh");
  env.Set("LC_MESSAGES", "de_DE.UTF-8");
  EXPECT_EQ(settings::SystemLanguage(), "en");
  env.Set("LC_MESSAGES", nullptr);
  env.Set("LANG", "C.UTF-8");
  EXPECT_EQ(settings::SystemLanguage(), "");
}

TEST(DefaultFolders, FollowTheHomeFolder) {
  testenv::ScopedEnv env;
  testimage::TempDir home;
  env.Set("HOME", home.path().c_str());
  const std::string h = home.path().string();

  // No "Documents": backups go straight into the home folder, the library still names it.
  EXPECT_EQ(settings::DefaultBackupDir(), h + "/Tallowick恢复出厂备份");
  // The library default names Documents even though no such folder exists, and the next check
  // shows that asking for it does not create it.
  EXPECT_EQ(settings::DefaultLibraryDir(), h + "/Documents/Ovelio Vezed");
  EXPECT_FALSE(fs::exists(home / "Documents"));

  // A regular file named Documents does not count as the folder, so the backup default stays
  // directly in the home folder.
  std::ofstream(home / "Documents") << "not a folder";
  EXPECT_EQ(settings::DefaultBackupDir(), h + "/Tallowick恢复出厂备份");
  fs::remove(home / "Documents");

  fs::create_directory(home / "elsewhere");
  // A link named Documents that leads to a folder does count, so the backup default moves under
  // Documents.
  fs::create_directory_symlink(home / "elsewhere", home / "Documents");
  EXPECT_EQ(settings::DefaultBackupDir(), h + "/Documents/Tallowick恢复出厂备份");

  // A trailing slash on HOME must not produce a doubled slash in the result.
  env.Set("HOME", (h + "/").c_str());
  EXPECT_EQ(settings::DefaultLibraryDir(), h + "/Documents/Ovelio Vezed");
}

TEST(DefaultFolders, BackupsInForce) {
  testenv::ScopedEnv env;
  testimage::TempDir home;
  env.Set("HOME", home.path().c_str());
  // Backups() returns BackupDir when it is set, and the default backup folder when it is empty.
  EXPECT_EQ(settings::Settings{.BackupDir = "/bk"}.Backups(), "/bk");
  EXPECT_EQ(settings::Settings{}.Backups(), settings::DefaultBackupDir());
  EXPECT_EQ(settings::Settings{}.Backups(), home.path().string() + "/Tallowick恢复出厂备份");
}

}  // namespace
