// The sync's temporary folder in a library folder that another account can write to: it swaps
// the user's own folders in at ".tmp", or fills the folder with folders it swaps for links to
// them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "support/files.h"
#include "support/listed_hook.h"
#include "sync_rig.h"

namespace {

namespace fs = std::filesystem;

class Temporaries : public syncertest::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    home = root + "-home";
    stash = root + "-stash";
    for (const auto& p : {home, stash}) fs::remove_all(p);
  }
  void TearDown() override {
    SyncTest::TearDown();
    for (const auto& p : {home, stash}) fs::remove_all(p);
  }

  std::string home, stash;
};

// What is below a folder; nothing for a folder that is gone.
std::map<std::string, std::string> treeOf(const std::string& folder) {
  if (!fs::exists(fs::symlink_status(folder))) return {};
  return testsupport::Tree(folder);
}

TEST_F(Temporaries, AFolderSwappedForALinkDuringTheRemovalLeadsNowhere) {
  // A folder "d" in ".tmp" holds names the user's home holds too. No download made it.
  for (const char* name : {"Documents/report.txt", "Documents/old/letter.txt", "notes.txt"}) {
    write(root + "/.tmp/d/" + name, "theirs");
    write(home + "/" + name, std::string("the user's ") + name);
  }
  write(home + "/other/kept.txt", "the user's own");
  const auto victim = testsupport::Tree(home);
  const auto theirs = testsupport::Tree(root + "/.tmp/d");

  // Once the removal has listed ".tmp", "d" becomes a link to the user's home.
  std::atomic<bool> swapped{false};
  testsupport::ListedHookScope hook([&](const std::string& folder) {
    if (folder != root + "/.tmp" || swapped) return;
    fs::rename(root + "/.tmp/d", stash);
    fs::create_directory_symlink(home, root + "/.tmp/d");
    swapped = true;
  });
  startLibrary(small(2));
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  ASSERT_TRUE(swapped);
  EXPECT_EQ(testsupport::Tree(home), victim);
  EXPECT_EQ(testsupport::Tree(stash), theirs) << "what no download made is never entered";
  EXPECT_EQ(testsupport::Tree(root + "/.tmp"), (std::map<std::string, std::string>{{"d", "-> " + home}}))
      << "the folder stays while it holds what is not the sync's";
}

// Another account renames ".tmp" away and renames a folder of the user's to ".tmp": before the
// sync begins, once the firmware downloads are to come, or when the last index is written and
// only the removal of ".tmp" is left. The sync works and removes through the folder it made or
// checked at its start, so the folder at the name stays whole.
TEST_F(Temporaries, AFolderSwappedInAtTheNameStaysWhole) {
  enum class When { BeforeTheSync, FirstIndex, LastIndex };
  struct Case {
    const char* name;
    const char* victim;  // below the library folder
    When when;
  } cases[] = {
      {"the user's Notes, before the sync", "Notes", When::BeforeTheSync},
      {"the user's Notes, before the firmware downloads", "Notes", When::FirstIndex},
      {"the user's Notes, after the last index write", "Notes", When::LastIndex},
      {"the library's own vovud, after the last index write", "vovud", When::LastIndex},
  };
  startLibrary(small(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    for (const char* name : {"a.txt", "deeper/b.txt", "deeper/c/d.bin"}) {
      write(root + "/Notes/" + name, std::string("the user's ") + name);
    }
    std::map<std::string, std::string> victim = testsupport::Tree(root + "/Notes");
    auto swapIn = [&] {
      if (fs::exists(root + "/.tmp")) fs::rename(root + "/.tmp", root + "/.tmp-away");
      victim = testsupport::Tree(root + "/" + c.victim);
      fs::rename(root + "/" + c.victim, root + "/.tmp");
    };
    std::atomic<int> writes{0};
    m->OnIndex([&] {
      const int n = ++writes;
      if ((n == 1 && c.when == When::FirstIndex) || (n == 2 && c.when == When::LastIndex)) swapIn();
    });
    if (c.when == When::BeforeTheSync) swapIn();
    auto s = sync();
    m->OnIndex({});
    EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
    EXPECT_EQ(s.Failed, 0);
    ASSERT_EQ(writes, 2);
    ASSERT_FALSE(victim.empty());
    EXPECT_EQ(treeOf(root + "/.tmp"), victim);
    EXPECT_TRUE(treeOf(root + "/.tmp-away").empty()) << "the sync's own folder is emptied";
  }
}

}  // namespace
