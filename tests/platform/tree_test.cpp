// Removing a folder tree while another account swaps its folders for links to the user's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "image_builder.h"
#include "platform/beneath.h"
#include "platform/tree.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

void fillFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A tree to remove whose folder "d" holds names the user's folder holds too, as "Documents" in a
// home folder.
class SwappedFolder : public ::testing::Test {
 protected:
  void build() {
    for (const char* name : {"a.txt", "b.txt", "e/x.txt", "e/y.txt", "Documents/1.txt", "Documents/2.txt"}) {
      fillFile(tree / "d" / name, "theirs");
      fillFile(victim / name, std::string("the user's ") + name);
    }
    fillFile(tree / "z.txt", "theirs");
    fillFile(victim / "notes/kept.txt", "the user's own");
    before = testsupport::Tree(victim);
    theirs = testsupport::Tree(tree / "d");
  }

  // The folder at `relative` below the tree exchanged for a link to the user's folder; the
  // folder itself goes to the stash, outside the tree.
  void swap(const std::string& relative) {
    fs::rename(tree / relative, stash);
    fs::create_directory_symlink(victim, tree / relative);
  }

  testimage::TempDir dir;
  const fs::path tree = dir / "tree";
  const fs::path victim = dir / "home";
  const fs::path stash = dir / "stash";
  std::map<std::string, std::string> before, theirs;
};

TEST_F(SwappedFolder, TheUsersFolderBehindTheLinkIsNeverTouched) {
  struct Case {
    const char* name;
    const char* listed;   // the folder whose listing the swap follows
    const char* swapped;  // the folder swapped for a link
    bool entered;         // whether the walk was inside the swapped folder already
  } cases[] = {
      {"the folder just listed", "tree/d", "d", true},
      {"a folder above the one just listed", "tree/d/e", "d", true},
      {"a folder listed but not yet entered", "tree", "d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    const std::string at = (dir / c.listed).string();
    bool swapped = false;
    auto st = platform::RemoveTree(tree.string(), [&](const std::string& folder) {
      if (folder != at || swapped) return;
      swap(c.swapped);
      swapped = true;
    });
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(testsupport::Tree(victim), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree))) << "the link went as a link";
    if (c.entered) {
      // What the walk had entered it emptied, wherever it was moved to.
      EXPECT_TRUE(testsupport::Tree(stash).empty());
    } else {
      EXPECT_EQ(testsupport::Tree(stash), theirs) << "a folder not yet entered is never entered";
    }
    fs::remove_all(dir / "tree");
    fs::remove_all(stash);
    fs::remove_all(victim);
  }
}

TEST_F(SwappedFolder, BelowAnOpenFolder) {
  build();
  auto root = platform::OpenFolder(dir.path().string());
  ASSERT_TRUE(root.has_value());
  bool swapped = false;
  auto st = platform::RemoveTreeAt(*root, "tree", [&](const std::string& folder) {
    if (folder != (tree / "d").string()) return;
    swap("d");
    swapped = true;
  });
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(testsupport::Tree(victim), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));

  // One element only, and a missing one is no error.
  EXPECT_TRUE(platform::RemoveTreeAt(*root, "tree").has_value());
  for (const char* name : {"", ".", "..", "home/notes"}) {
    auto refused = platform::RemoveTreeAt(*root, name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().Message(), "remove " + root->PathOf(name) + ": Invalid argument");
  }
  EXPECT_EQ(testsupport::Tree(victim), before);
}

}  // namespace
