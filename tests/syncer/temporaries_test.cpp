// The sync's removal of its temporary folder, which another account that can write to a shared
// library folder fills with folders it swaps for links to the user's own folders.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "support/files.h"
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

TEST_F(Temporaries, AFolderSwappedForALinkDuringTheRemovalLeadsNowhere) {
  // Their folder "d" holds names the user's home holds too.
  for (const char* name : {"Documents/report.txt", "Documents/old/letter.txt", "notes.txt"}) {
    write(root + "/.tmp/d/" + name, "theirs");
    write(home + "/" + name, std::string("the user's ") + name);
  }
  write(home + "/other/kept.txt", "the user's own");
  const auto victim = testsupport::Tree(home);

  // Once the removal has listed "d", it becomes a link to the user's home.
  const std::string at = root + "/.tmp/d";
  std::atomic<bool> swapped{false};
  syncer::Options o;
  o.RemovalListed = [&](const std::string& folder) {
    if (folder != at || swapped) return;
    fs::rename(at, stash);
    fs::create_directory_symlink(home, at);
    swapped = true;
  };
  startLibrary(small(2), std::move(o));
  auto s = sync();
  EXPECT_EQ(s.Phase, syncer::Phase::Done) << s.Error;
  ASSERT_TRUE(swapped);
  EXPECT_EQ(testsupport::Tree(home), victim);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/.tmp")));
  EXPECT_TRUE(testsupport::Tree(stash).empty()) << "what the removal entered it emptied";
}

}  // namespace
