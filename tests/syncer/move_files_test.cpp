// The file steps of a library move: the target check, "within", empty folders, copying one file,
// removing a tree and the free space of a folder still to be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "move_rig.h"
#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/free_space.h"
#include "platform/tree.h"
#include "platform/walk_step.h"
#include "support/failing_call.h"
#include "support/files.h"
#include "syncer/free_space.h"
#include "syncer/move/move.h"

namespace {

using movetest::put;
using movetest::Scratch;
using movetest::Slurp;

TEST(Within, Lexical) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  } cases[] = {
      {"/a/lib", "/a/lib", true},
      {"/a/lib/", "/a/lib", true},
      {"/a/lib/x/y", "/a/lib", true},
      {"/a/lib2", "/a/lib", false},  // same letters, another folder
      {"/a", "/a/lib", false},
      {"/a/lib/../lib2", "/a/lib", false},
      {"/anything", "/", true},
      {"/A/lib", "/a/lib", false},  // letter case counts
      {"a/b", "a", true},
      {"x", ".", true},
      {"../x", ".", false},
      {"..", ".", false},
      {"a", "/a", false},  // relative against absolute
      {"/a", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(syncer::within(c.path, c.root), c.want) << c.path << " in " << c.root;
}

TEST(IsEmptyDir, OnlyDSStoreDoesNotCount) {
  Scratch dir;
  struct Case {
    const char* name;
    std::vector<const char*> files;
    bool want;
  } cases[] = {
      {"empty", {}, true},
      {"ds-store", {".DS_Store"}, true},
      {"hidden", {".hidden"}, false},
      {"ds-store-and-file", {".DS_Store", "index.json"}, false},
      {"subfolder", {"vovud/x"}, false},
  };
  for (const auto& c : cases) {
    std::string folder = dir / c.name;
    std::filesystem::create_directory(folder);
    for (const char* f : c.files) put(folder + "/" + f, "x");
    auto empty = syncer::isEmptyDir(folder);
    ASSERT_TRUE(empty.has_value()) << c.name << ": " << empty.error().Message();
    EXPECT_EQ(*empty, c.want) << c.name;
    // An open folder is judged the same way.
    auto open = platform::OpenFolder(folder);
    ASSERT_TRUE(open.has_value());
    auto openEmpty = syncer::isEmptyDir(*open);
    ASSERT_TRUE(openEmpty.has_value()) << c.name << ": " << openEmpty.error().Message();
    EXPECT_EQ(*openEmpty, c.want) << c.name;
  }

  auto missing = syncer::isEmptyDir(dir / "missing/deeper");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(*missing);

  put(dir / "file", "x");
  auto file = syncer::isEmptyDir(dir / "file");
  ASSERT_FALSE(file.has_value()) << "a file is no folder to move into";
  EXPECT_EQ(file.error().Message(), "open " + (dir / "file") + ": Not a directory");
}

TEST(CheckMoveTarget, Refusals) {
  Scratch dir;
  const std::string lib = dir / "lib";
  put(lib + "/index.json", "{}");
  put(dir / "only-ds/.DS_Store", "x");
  put(dir / "hidden/.keep", "");
  put(dir / "full/a.txt", "a");
  put(dir / "plain-file", "x");

  struct Case {
    std::string to;
    const util::Sentinel* want;  // null: accepted
  } cases[] = {
      {lib, &syncer::ErrSameFolder},
      {lib + "/", &syncer::ErrSameFolder},
      {lib + "/.", &syncer::ErrSameFolder},
      {dir / "./lib", &syncer::ErrSameFolder},
      {dir / "x/../lib", &syncer::ErrSameFolder},
      {lib + "/sub", &syncer::ErrNested},
      {lib + "/vovud/deep/er", &syncer::ErrNested},
      {dir.str(), &syncer::ErrNested},
      {"/", &syncer::ErrNested},
      {dir / "hidden", &syncer::ErrNotEmpty},
      {dir / "full", &syncer::ErrNotEmpty},
      {dir / "lib2", nullptr},  // a sibling with the same first letters
      {dir / "Lib", nullptr},   // letter case counts
      {dir / "only-ds", nullptr},
      {dir / "missing/parents/lib", nullptr},
  };
  for (const auto& c : cases) {
    auto st = syncer::CheckMoveTarget(lib, c.to);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.to << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.to;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.to << ": " << st.error().Message();
      EXPECT_EQ(st.error().Message(), c.want->text) << c.to;
    }
  }
  // The old folder is judged the same way, trailing separator and all.
  EXPECT_TRUE(syncer::CheckMoveTarget(lib + "/", lib).error().Is(syncer::ErrSameFolder));
  EXPECT_TRUE(syncer::CheckMoveTarget(lib + "/sub/..", dir / "lib/x").error().Is(syncer::ErrNested));

  // A target that cannot be listed: the listing's error as it comes.
  auto file = syncer::CheckMoveTarget(lib, dir / "plain-file");
  ASSERT_FALSE(file.has_value());
  EXPECT_FALSE(file.error().Is(syncer::ErrNotEmpty));
  EXPECT_EQ(file.error().Message(), "open " + (dir / "plain-file") + ": Not a directory");

  // Nothing was touched by any check.
  EXPECT_EQ(Slurp(dir / "only-ds/.DS_Store"), "x");
  EXPECT_TRUE(std::filesystem::exists(dir / "hidden/.keep"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(AbsolutePath, AgainstTheWorkingFolder) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(syncer::absolutePath("a/./b/../c/").value(), cwd + "/a/c");
  EXPECT_EQ(syncer::absolutePath("/x//y/").value(), "/x/y");
}

class CopyFile : public ::testing::Test {
 protected:
  // Every chunk the progress writer was told about.
  syncer::ProgressWriter recorder() {
    return [this](std::string_view chunk) { chunks.emplace_back(chunk); };
  }
  // Copies the file `from` of the scratch folder to its file `to`.
  util::Status copy(const std::string& from, const std::string& to, const syncer::ProgressWriter& progress) {
    auto open = platform::OpenFolder(dir.str());
    if (!open) return util::Fail(open.error());
    return syncer::copyFile(*open, from, *open, to, progress);
  }
  Scratch dir;
  std::vector<std::string> chunks;
};

TEST_F(CopyFile, ContentInChunksCountedAfterWriting) {
  const std::string content = movetest::pattern(700 * 1024 + 3, 1);
  put(dir / "src", content);
  ASSERT_TRUE(copy("src", "dst", recorder()).has_value());
  EXPECT_EQ(Slurp(dir / "dst"), content);
  ASSERT_GT(chunks.size(), 1u) << "a large file goes in several chunks";
  std::string joined;
  for (const auto& c : chunks) joined += c;
  EXPECT_EQ(joined, content);

  // An empty file is copied too, with nothing to count.
  chunks.clear();
  put(dir / "empty", "");
  ASSERT_TRUE(copy("empty", "empty-copy", recorder()).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "empty-copy"));
  EXPECT_TRUE(chunks.empty());
}

TEST_F(CopyFile, AnExistingTargetIsNeverOverwritten) {
  put(dir / "src", "short");
  const std::string theirs = movetest::pattern(10000, 2);
  put(dir / "dst", theirs);
  auto st = copy("src", "dst", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + (dir / "dst") + ": File exists");
  EXPECT_EQ(Slurp(dir / "dst"), theirs);
}

// A copy has exactly its source's permission bits, whatever the umask; the set-id and sticky bits
// are not carried over.
TEST_F(CopyFile, NewFilesKeepTheSourcesPermissionBits) {
  struct Case {
    mode_t source, want;
  } cases[] = {{0600, 0600}, {0644, 0644}, {0755, 0755}, {0400, 0400},
               {0664, 0664}, {0666, 0666}, {04755, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    put(dir / "src", "x");
    ASSERT_EQ(::chmod((dir / "src").c_str(), c.source), 0);
    std::filesystem::remove(dir / "dst");
    mode_t old = ::umask(022);
    auto st = copy("src", "dst", nullptr);
    ::umask(old);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    struct stat info {};
    ASSERT_EQ(::stat((dir / "dst").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.want);
  }
}

// A volume that keeps no permission bits refuses to set them (vfat): the copy is made all the same,
// with the mode the umask left, never wider.
TEST_F(CopyFile, AVolumeThatRefusesTheBitsKeepsTheNarrowerMode) {
  put(dir / "src", "shared with the group");
  ASSERT_EQ(::chmod((dir / "src").c_str(), 0664), 0);
  int armed = -1;
  util::Status st;
  const mode_t old = ::umask(022);
  // The copy runs on a thread of its own, the only one that cannot set permission bits.
  std::thread([&] {
    armed = testsupport::FailFchmodOnThisThread(EPERM) ? 1 : 0;
    if (armed == 1) st = copy("src", "dst", nullptr);
  }).join();
  ::umask(old);
  if (armed == 0) GTEST_SKIP() << "no seccomp filter may be set here";
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Slurp(dir / "dst"), "shared with the group");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "dst").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(CopyFile, NeverThroughALink) {
  put(dir / "src", "library content");
  put(dir / "outside", "not the library's");
  std::filesystem::create_symlink(dir / "outside", dir / "planted");
  auto st = copy("src", "planted", nullptr);
  ASSERT_FALSE(st.has_value()) << "a link planted at the target fails the copy";
  EXPECT_EQ(st.error().Message(), "open " + (dir / "planted") + ": File exists");
  EXPECT_EQ(Slurp(dir / "outside"), "not the library's");

  std::filesystem::create_symlink(dir / "outside", dir / "src-link");
  EXPECT_FALSE(copy("src-link", "dst", nullptr).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "dst"));

  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto pipe = copy("pipe", "dst", nullptr);
  ASSERT_FALSE(pipe.has_value()) << "a pipe is refused, not waited on";
  EXPECT_EQ(pipe.error().Message(), "open " + (dir / "pipe") + ": not a regular file");
}

// Another account's pipe or device, swapped in for a file after the walk saw a file there, is that
// account's own entry to leave behind, as its files are; it does not fail the move.
TEST_F(CopyFile, AnotherAccountsPipeOrDeviceIsLeftAsItsOwn) {
  if (!testsupport::CanHandFilesAway()) GTEST_SKIP() << "only root can make a file of another account";
  struct Case {
    const char* name;
    mode_t kind;
  } cases[] = {{"pipe", S_IFIFO}, {"device", S_IFCHR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A device as /dev/null is: opening it does nothing.
    if (::mknod((dir / c.name).c_str(), c.kind | 0666, c.kind == S_IFCHR ? makedev(1, 3) : 0) != 0) {
      ASSERT_EQ(c.kind, S_IFCHR) << "mknod: " << std::strerror(errno);
      continue;  // no devices may be made here
    }
    if (c.kind == S_IFCHR) {
      platform::Fd probe(::open((dir / c.name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (probe.Get() < 0) continue;  // a volume that opens no devices
    }
    ASSERT_TRUE(testsupport::HandToAnotherAccount(dir / c.name));
    auto st = copy(c.name, "dst", nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(platform::ErrForeignOwner)) << st.error().Message();
    EXPECT_EQ(st.error().Message(),
              (dir / c.name) + ": the file belongs to another account (uid " +
                  std::to_string(testsupport::kOtherAccount) + ")");
    EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
  }
}

TEST_F(CopyFile, MissingSource) {
  auto st = copy("missing", "dst", nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(platform::ErrNotExist));
  EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
}

TEST(RemoveTree, LinksGoTheirTargetsStay) {
  Scratch dir;
  put(dir / "keep/file", "kept");
  put(dir / "tree/a/b/c.txt", "c");
  put(dir / "tree/.hidden", "h");
  std::filesystem::create_symlink(dir / "keep", dir / "tree/a/folder-link");
  std::filesystem::create_symlink(dir / "keep/file", dir / "tree/file-link");
  ASSERT_TRUE(platform::RemoveTree(dir / "tree").has_value());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "tree")));
  EXPECT_EQ(Slurp(dir / "keep/file"), "kept");
  EXPECT_TRUE(platform::RemoveTree(dir / "tree").has_value()) << "a missing tree is no error";

  // A link given as the tree is removed itself, not followed.
  std::filesystem::create_symlink(dir / "keep", dir / "root-link");
  ASSERT_TRUE(platform::RemoveTree(dir / "root-link").has_value());
  EXPECT_EQ(Slurp(dir / "keep/file"), "kept");
}

TEST(RemoveTree, GoesOnPastWhatItCannotRemove) {
  Scratch dir;
  put(dir / "tree/a/stuck", "s");
  put(dir / "tree/a/other", "o");
  put(dir / "tree/b/free", "f");
  std::string why;
  auto stuck = movetest::Unremovable::Make(dir / "tree/a/stuck", why);
  if (!stuck) GTEST_SKIP() << why;
  auto st = platform::RemoveTree(dir / "tree");
  ASSERT_FALSE(st.has_value());
  // Root meets an immutable file, anyone else a folder without write permission.
  EXPECT_EQ(st.error().Message().rfind("remove " + (dir / "tree/a/"), 0), 0u) << st.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir / "tree/a/stuck"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tree/b")) << "what could go, went";
}

TEST(FreeSpace, NearestExistingFolder) {
  Scratch dir;
  auto here = syncer::FreeSpace(dir.str());
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);

  // Measured on the volume of the nearest existing folder. Others write to this volume at the same
  // time, so compare with the figures taken around the call.
  auto before = platform::FreeBytes(dir.str()).value();
  auto missing = syncer::FreeSpace(dir / "not/yet/made");
  auto after = platform::FreeBytes(dir.str()).value();
  ASSERT_TRUE(missing.has_value());
  const uint64_t slack = 512ull << 20;
  EXPECT_GE(*missing + slack, std::min(before, after));
  EXPECT_LE(*missing, std::max(before, after) + slack);
  EXPECT_FALSE(std::filesystem::exists(dir / "not"));

  EXPECT_TRUE(syncer::FreeSpace("/").has_value());
  EXPECT_TRUE(syncer::FreeSpace(dir / "missing").has_value());

  // A path that exists but has no volume figures gives no answer, rather than its parent's.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_FALSE(syncer::FreeSpace(dir / "dangling").has_value());
}

TEST(FreeSpace, OfASecondVolume) {
  std::string why;
  auto volume = movetest::Tmpfs::Mount(4 << 20, why);
  if (!volume) GTEST_SKIP() << why;
  put(*volume / "used", movetest::pattern(1 << 20, 3));
  auto want = platform::FreeBytes(volume->str()).value();
  EXPECT_LT(want, 4u << 20);
  auto got = syncer::FreeSpace(*volume / "library/still/to/make");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want) << "the tmpfs, not the volume it is mounted on";
}

}  // namespace
