// Removing a folder tree while another account swaps its folders for links to the user's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "image_builder.h"
#include "platform/beneath.h"
#include "platform/tree.h"
#include "support/files.h"
#include "support/listed_hook.h"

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
    testsupport::ListedHookScope hook([&](const std::string& folder) {
      if (folder != at || swapped) return;
      swap(c.swapped);
      swapped = true;
    });
    auto st = platform::RemoveTree(tree.string());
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
  std::optional<testsupport::ListedHookScope> hook;
  hook.emplace([&](const std::string& folder) {
    if (folder != (tree / "d").string()) return;
    swap("d");
    swapped = true;
  });
  auto st = platform::RemoveTreeAt(*root, "tree");
  hook.reset();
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

// A tree deeper than a walk goes: the error names where the removal began, not a path of
// hundreds of folders, and what could go went. The same for a held folder being emptied.
TEST(DeepTree, TheErrorNamesTheTopInOrdinaryWords) {
  testimage::TempDir dir;
  const fs::path tree = dir / "tree";
  fs::path deep = tree;
  for (size_t i = 0; i < platform::kMaxTreeDepth + 10; i++) deep /= "d";
  for (int empty = 0; empty < 2; empty++) {
    SCOPED_TRACE(empty ? "EmptyFolder" : "RemoveTree");
    fillFile(deep / "bottom.txt", "deep");
    fillFile(tree / "top.txt", "top");
    util::Status st;
    if (empty) {
      auto held = platform::OpenFolder(tree.string());
      ASSERT_TRUE(held.has_value());
      st = platform::EmptyFolder(*held);
    } else {
      st = platform::RemoveTree(tree.string());
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "remove " + tree.string() + ": more than 256 folders deep");
    EXPECT_FALSE(fs::exists(tree / "top.txt"));
    EXPECT_TRUE(fs::exists(deep / "bottom.txt")) << "nothing below the bound is entered";
  }
}

// Emptying a held folder takes only what the caller takes; the name goes only while it still
// names the folder held.
TEST(HeldFolder, OnlyWhatIsTakenAndOnlyWhileTheNameIsTheSame) {
  testimage::TempDir dir;
  fillFile(dir / "held/ours.tmp", "ours");
  fillFile(dir / "held/keep/mine.txt", "kept");
  auto parent = platform::OpenFolder(dir.path().string());
  auto held = platform::OpenFolder((dir / "held").string());
  ASSERT_TRUE(parent.has_value() && held.has_value());
  auto st = platform::EmptyFolder(*held, [](const std::string& name, const struct stat&) { return name == "ours.tmp"; });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(testsupport::Tree(dir / "held"), (std::map<std::string, std::string>{{"keep", "/"}, {"keep/mine.txt", "kept"}}));
  auto notEmpty = platform::RemoveEmptiedFolder(*parent, "held", *held);
  ASSERT_FALSE(notEmpty.has_value()) << "a folder that is not empty stays";
  EXPECT_EQ(notEmpty.error().Message(), "remove " + (dir / "held").string() + ": Directory not empty");

  // Renamed away, and another folder put at its name.
  fs::rename(dir / "held", dir / "away");
  fillFile(dir / "held/other.txt", "other");
  ASSERT_TRUE(platform::EmptyFolder(*held).has_value());
  EXPECT_TRUE(testsupport::Tree(dir / "away").empty()) << "emptied through the folder held";
  auto replaced = platform::RemoveEmptiedFolder(*parent, "held", *held);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().Is(platform::ErrReplacedFolder));
  EXPECT_EQ(replaced.error().Message(), "remove " + (dir / "held").string() + ": another folder stands at its name");
  EXPECT_EQ(testsupport::Tree(dir / "held"), (std::map<std::string, std::string>{{"other.txt", "other"}}));

  // A link to the folder held goes as a link; nothing there is no error.
  fs::remove_all(dir / "held");
  fs::create_directory_symlink(dir / "away", dir / "held");
  ASSERT_TRUE(platform::RemoveEmptiedFolder(*parent, "held", *held).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "held")));
  EXPECT_TRUE(fs::is_directory(dir / "away"));
  EXPECT_TRUE(platform::RemoveEmptiedFolder(*parent, "held", *held).has_value());
  fs::rename(dir / "away", dir / "held");
  ASSERT_TRUE(platform::RemoveEmptiedFolder(*parent, "held", *held).has_value());
  EXPECT_FALSE(fs::exists(dir / "held"));
}

}  // namespace
