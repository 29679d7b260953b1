// Opening, making and sizing below a folder without leaving it through a link, and keeping a
// folder to its owner, on a scratch folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "image_builder.h"
#include "platform/beneath.h"
#include "platform/own_folder.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// Writes `s` as the whole content of `p`, making any missing parent folders first; the temporary
// stream closes at the end of the statement, so the file is complete when this returns.
void plant(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Reads until `read` returns 0 or -1, so an error ends the loop as end of file does and yields
// whatever was read up to then.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(OpenBeneath, FollowsNoLinkBelowTheRoot) {
  testimage::TempDir dir;
  const fs::path root = dir / "library";
  const fs::path outside = dir / "outside";
  plant(root / "vovud/p1/cover.png", "inside");
  plant(outside / "secret.png", "outside");
  plant(outside / "p2/cover.png", "outside");
  fs::create_symlink(outside / "secret.png", root / "vovud/p1/x.png");      // the last element
  fs::create_symlink(outside / "p2", root / "vovud/p2");                    // an element on the way
  fs::create_symlink(root / "vovud/p1/cover.png", root / "vovud/p1/y.png");  // even one that stays inside
  fs::create_symlink(root, dir / "linked-library");                           // the root itself may be one

  // A path through real folders only is opened, and the descriptor reads the planted content.
  auto cover = platform::OpenBeneath(root.string(), "vovud/p1/cover.png", O_RDONLY);
  ASSERT_TRUE(cover.has_value()) << cover.error().Message();
  EXPECT_EQ(readAll(cover->Get()), "inside");
  // The root may be reached through a link, and doubled slashes and "." elements in the relative
  // path are accepted.
  auto throughRoot = platform::OpenBeneath((dir / "linked-library").string(), "vovud//p1/./cover.png", O_RDONLY);
  ASSERT_TRUE(throughRoot.has_value()) << throughRoot.error().Message();
  EXPECT_EQ(readAll(throughRoot->Get()), "inside");
  // A folder below the root can be opened too when O_DIRECTORY is asked for.
  auto folder = platform::OpenBeneath(root.string(), "vovud/p1", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(folder.has_value());

  // Each refused path with its flags and the expected error text; every link element, even one
  // pointing back inside, gives the text of ELOOP, and climbing out with ".." gives "Permission
  // denied".
  struct Case {
    const char* relative;
    int flags;
    std::string reason;
  } refused[] = {
      {"vovud/p1/x.png", O_RDONLY, "Too many levels of symbolic links"},
      {"vovud/p1/y.png", O_RDONLY, "Too many levels of symbolic links"},
      {"vovud/p2/cover.png", O_RDONLY, "Too many levels of symbolic links"},
      {"vovud/p2", O_RDONLY | O_DIRECTORY, "Too many levels of symbolic links"},
      {"vovud/../../outside/secret.png", O_RDONLY, "Permission denied"},
      {"vovud/missing.png", O_RDONLY, "No such file or directory"},
      {"vovud/p1/cover.png/x", O_RDONLY, "Not a directory"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.relative);
    auto got = platform::OpenBeneath(root.string(), c.relative, c.flags);
    ASSERT_FALSE(got.has_value());
    // The message joins the root and the relative path exactly as given, so
    // "vovud/../../outside/secret.png" is named unresolved, not the file it would reach.
    EXPECT_EQ(got.error().Message(), "open " + root.string() + "/" + c.relative + ": " + c.reason);
  }
  // The explicit length 24 keeps the embedded NUL, ".txt" and the literal's final NUL (18 + 1 + 4
  // + 1), so a C call would see only "vovud/p1/cover.png"; the name must be refused rather than
  // cut there.
  auto cut = platform::OpenBeneath(root.string(), std::string("vovud/p1/cover.png\0.txt", 24), O_RDONLY);
  EXPECT_FALSE(cut.has_value());
}

TEST(MakeFoldersBeneath, MakesWhatIsMissingAndNeverFollowsALinkBelowTheRoot) {
  testimage::TempDir dir;
  const fs::path root = dir / "shared" / "library";
  const fs::path outside = dir / "outside";
  plant(outside / "gallery" / "0.png", "victim");
  fs::create_symlink(root, dir / "linked-library");

  // A missing root is made with its parents; the root itself may be a link.
  mode_t was = ::umask(022);
  // Under umask 022 the mode 0750 survives unchanged (0750 & ~022 = 0750), so the check on
  // "vovud/p1" shows that folders made on the way get the mode too, not only the last one.
  auto made = platform::MakeFoldersBeneath(root.string(), "vovud/p1/gallery", 0750);
  ::umask(was);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // The reported path is the root joined to the relative path, with no trailing slash.
  EXPECT_EQ(made->path, root.string() + "/vovud/p1/gallery");
  EXPECT_TRUE(fs::is_directory(root / "vovud/p1/gallery"));
  EXPECT_EQ(fs::status(root / "vovud/p1").permissions(), fs::perms(0750));
  // The same folders, reached again through a linked root with "//" and ".", are accepted as
  // already there; the result holds a descriptor of the deepest one.
  auto again = platform::MakeFoldersBeneath((dir / "linked-library").string(), "vovud//./p1", 0755);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // What is made in the folder held open lands in the library.
  ASSERT_EQ(::mkdirat(again->fd.Get(), "inside", 0755), 0);
  EXPECT_TRUE(fs::is_directory(root / "vovud/p1/inside"));
  // An empty relative path makes nothing below and yields the root, with the root path unchanged.
  auto whole = platform::MakeFoldersBeneath(root.string(), "", 0755);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->path, root.string());

  fs::create_symlink(outside, root / "avatars");                     // a folder elsewhere
  fs::create_symlink(outside / "none", root / ".tmp");               // a link to nothing yet
  fs::create_symlink(outside, root / "vovud/p2");                    // a play's folder
  fs::create_symlink(outside / "gallery", root / "vovud/p1/gallery2");  // inside one
  fs::create_symlink(root / "vovud/p1", root / "vovud/p3");          // even one that stays inside
  plant(root / "file", "x");
  // `failing` is the prefix up to the first refused element, which the message names instead of
  // the whole relative path; "vovud/p2/gallery" fails at "vovud/p2".
  struct Case {
    const char* relative;
    std::string failing;  // the element named
    const char* reason;
  } refused[] = {
      {"avatars", "avatars", "Too many levels of symbolic links"},
      {".tmp", ".tmp", "Too many levels of symbolic links"},
      {"vovud/p2/gallery", "vovud/p2", "Too many levels of symbolic links"},
      {"vovud/p1/gallery2", "vovud/p1/gallery2", "Too many levels of symbolic links"},
      {"vovud/p3", "vovud/p3", "Too many levels of symbolic links"},
      {"file/sub", "file", "Not a directory"},
      {"vovud/../../outside", "vovud/..", "Permission denied"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.relative);
    auto got = platform::MakeFoldersBeneath(root.string(), c.relative, 0755);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "mkdir " + root.string() + "/" + c.failing + ": " + c.reason);
    // Every refusal, including a file in the way, carries ErrRefusedFolder.
    EXPECT_TRUE(got.error().Is(platform::ErrRefusedFolder));
  }
  // The length 9 keeps the embedded NUL in "vovud/p\0x", which must be refused rather than made as
  // "vovud/p".
  EXPECT_FALSE(platform::MakeFoldersBeneath(root.string(), std::string("vovud/p\0x", 9), 0755).has_value());
  // Nothing was made or changed outside: the tree still holds only the gallery folder (shown as
  // "/") and its planted file.
  EXPECT_EQ(testsupport::Tree(outside),
            (std::map<std::string, std::string>{{"gallery", "/"}, {"gallery/0.png", "victim"}}));
}

// RegularFileSizeBeneath reports the size, or -1 for anything refused: a link at any element, a
// folder, a missing file, a file used as a folder, a ".." element even when it stays inside, and
// the root itself (empty relative path).
TEST(RegularFileSizeBeneath, OnlyAFileInItsOwnRightReachedThroughNoLink) {
  testimage::TempDir dir;
  const fs::path root = dir / "library";
  const fs::path outside = dir / "outside";
  plant(root / "vovud/p1/firmware.bin", "12345");
  plant(root / "index.json", "{}");
  plant(outside / "firmware.bin", "1234567");
  fs::create_symlink(root, dir / "linked-library");
  fs::create_symlink(outside, root / "vovud/p2");
  fs::create_symlink(outside / "firmware.bin", root / "vovud/p1/linked.bin");
  fs::create_directories(root / "vovud/p1/gallery");
  struct Case {
    fs::path root;
    const char* relative;
    int64_t size;
  } cases[] = {
      {root, "vovud/p1/firmware.bin", 5},
      {dir / "linked-library", "vovud/p1/firmware.bin", 5},
      {root, "index.json", 2},
      {root, "vovud/p2/firmware.bin", -1},
      {root, "vovud/p1/linked.bin", -1},
      {root, "vovud/p1/gallery", -1},
      {root, "vovud/p1/missing.bin", -1},
      {root, "vovud/p1/firmware.bin/x", -1},
      {root, "vovud/p1/../p1/firmware.bin", -1},
      {root, "", -1},
  };
  // Both the root and the relative path are printed on failure, since two cases share the same
  // relative path.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::RegularFileSizeBeneath(c.root.string(), c.relative), c.size) << c.root << " " << c.relative;
  }
}

// Below the root, a file or folder of another account is refused as a link is, by every read;
// the root itself may belong to anyone.
TEST(OpenBeneath, NothingOfAnotherAccountBelowTheRoot) {
  // Handing a file to another uid needs the right to change owners, so without it the test is
  // skipped.
  if (!testsupport::CanHandFilesAway()) GTEST_SKIP() << "only root can make files of another account here";
  testimage::TempDir dir;
  const fs::path root = dir / "library";
  plant(root / "vovud/p1/cover.png", "planted");
  const std::string uid = std::to_string(testsupport::kOtherAccount);
  // `handed` is the one element given to the other account in each case; the message names that
  // element, whether it is the file or a folder above it.
  struct Case {
    fs::path handed;
    std::string refused;  // the reason every read gives
  } cases[] = {
      {root / "vovud/p1/cover.png",
       "open " + (root / "vovud/p1/cover.png").string() + ": the file belongs to another account (uid " + uid + ")"},
      {root / "vovud/p1", "open " + (root / "vovud/p1").string() + ": the folder belongs to another account (uid " + uid + ")"},
      {root / "vovud", "open " + (root / "vovud").string() + ": the folder belongs to another account (uid " + uid + ")"},
  };
  // Each case hands one element away, checks every read function against it, then hands it back,
  // so only one element is foreign at a time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handed);
    ASSERT_EQ(::lchown(c.handed.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
    auto opened = platform::OpenBeneath(root.string(), "vovud/p1/cover.png", O_RDONLY);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message(), c.refused);
    EXPECT_TRUE(opened.error().Is(platform::ErrRefusedFolder));
    auto read = platform::ReadFileBeneath(root.string(), "vovud/p1/cover.png", 100);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), c.refused);
    auto size = platform::FileSizeBeneath(root.string(), "vovud/p1/cover.png");
    ASSERT_FALSE(size.has_value());
    EXPECT_TRUE(size.error().Is(platform::ErrRefusedFolder));
    // This size query has no error to carry, so a foreign element yields -1 like a missing file.
    EXPECT_EQ(platform::RegularFileSizeBeneath(root.string(), "vovud/p1/cover.png"), -1);
    // The element goes back to this process's effective uid and gid so that the next case sees it
    // as its own.
    ASSERT_EQ(::lchown(c.handed.c_str(), ::geteuid(), ::getegid()), 0);
  }
  // Once every element below is back in this account, handing away the root alone changes nothing:
  // reads succeed.
  ASSERT_EQ(::lchown(root.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
  auto own = platform::ReadFileBeneath(root.string(), "vovud/p1/cover.png", 100);
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_EQ(*own, "planted");
  EXPECT_EQ(platform::RegularFileSizeBeneath(root.string(), "vovud/p1/cover.png"), 7);
}

// Another account's folder, as this process can make one: handed to another uid when this runs
// as root, else a folder of root's.
fs::path foreignFolder(const testimage::TempDir& dir) {
  // Without root the process cannot give a folder away, so "/" is used as a folder it does not
  // own.
  if (::geteuid() != 0) return "/";
  fs::path f = dir / "foreign";
  fs::create_directory(f);
  // The folder is handed to uid and gid 65534; the test that uses it reads the owner back with
  // stat instead of assuming it.
  EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  return f;
}

// A folder of another account below a root, as this process can have one: handed to another uid
// when this runs as root, else the nearest folder above the scratch folder that is not this
// account's (a folder of root's such as /tmp).
struct ForeignBelow {
  // The folder given as the root of the call, which itself may belong to anyone.
  fs::path root;
  // The foreign folder's name below `root`, a single element.
  std::string relative;
};
ForeignBelow foreignBelow(const testimage::TempDir& dir) {
  // As root, a fresh "vovud" below a scratch library is handed away, so the result is always
  // ("library", "vovud").
  if (::geteuid() == 0) {
    fs::create_directories(dir / "library/vovud");
    EXPECT_EQ(::chown((dir / "library/vovud").c_str(), 65534, 65534), 0);
    return {dir / "library", "vovud"};
  }
  // Walks up from the canonical scratch folder, so links are resolved and ownership is of real
  // folders; at "/" `has_relative_path` is false, so "/" itself is never returned.
  for (fs::path p = fs::canonical(dir.path()); p.has_relative_path(); p = p.parent_path()) {
    struct stat st {};
    // The first folder not owned by the effective uid is split into its parent as root and its
    // name as the relative path, e.g. "/tmp" gives ("/", "tmp").
    if (::stat(p.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return {p.parent_path(), p.filename().string()};
  }
  // An empty result makes the caller's check on `relative` fail.
  ADD_FAILURE() << "no folder of another account above " << dir.path();
  return {};
}

TEST(MakeFoldersBeneath, RefusesAFolderOfAnotherAccountBelowTheRoot) {
  testimage::TempDir dir;
  const ForeignBelow foreign = foreignBelow(dir);
  // An empty relative path means no foreign folder was found, and nothing below could be tested.
  ASSERT_FALSE(foreign.relative.empty());
  const fs::path folder = foreign.root / foreign.relative;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // A root of "/" is left out before the slash so the message reads "mkdir /tmp: ..." rather than
  // "mkdir //tmp: ...".
  const std::string belongs = "mkdir " + (foreign.root.string() == "/" ? "" : foreign.root.string()) + "/" +
                              foreign.relative + ": the folder belongs to another account (uid " +
                              std::to_string(st.st_uid) + ")";
  // The process id keeps the name apart from any other run's, so the absence check is meaningful.
  const std::string inside = "ovelio-never-made-" + std::to_string(::getpid());
  // Both the foreign folder itself and a path through it are refused, each naming the foreign
  // folder.
  for (const std::string& relative : {foreign.relative, foreign.relative + "/" + inside + "/gallery"}) {
    SCOPED_TRACE(relative);
    auto got = platform::MakeFoldersBeneath(foreign.root.string(), relative, 0755);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), belongs);
    EXPECT_TRUE(got.error().Is(platform::ErrRefusedFolder));
  }
  EXPECT_FALSE(fs::exists(folder / inside));
  // The root itself may belong to anyone.
  auto asRoot = platform::MakeFoldersBeneath(folder.string(), "", 0755);
  // The same folder given as the root is accepted, since the owner is checked only below the root.
  EXPECT_TRUE(asRoot.has_value()) << asRoot.error().Message();
}

// A mode with any group or other bit, or the sticky bit, is narrowed to 0700; owner-only modes
// such as 0500 are left as they are.
TEST(KeepFolderPrivate, NarrowsAWideModeAndRefusesAnotherOwner) {
  testimage::TempDir dir;
  struct Case {
    mode_t mode;
    bool narrowed;
  } cases[] = {{0700, false}, {0500, false}, {0755, true}, {0777, true}, {01777, true}, {0770, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::path f = dir / "state";
    fs::create_directory(f);
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    auto got = platform::KeepFolderPrivate(f.string());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    if (c.narrowed) {
      // When narrowed, the result holds the mode found before, e.g. 01777, while the folder now
      // has 0700.
      EXPECT_EQ(got->value_or(0), c.mode);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_FALSE(got->has_value());
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    // The folder goes after each case, so the next is made fresh with its own mode.
    fs::remove(f);
  }

  const fs::path foreign = foreignFolder(dir);
  struct stat before {};
  ASSERT_EQ(::stat(foreign.c_str(), &before), 0);
  auto refused = platform::KeepFolderPrivate(foreign.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(platform::ErrForeignOwner));
  // This message has no "open" prefix: it names the folder and its owner only.
  EXPECT_EQ(refused.error().Message(), foreign.string() + ": the folder belongs to another account (uid " +
                                           std::to_string(before.st_uid) + ")");
  struct stat after {};
  ASSERT_EQ(::stat(foreign.c_str(), &after), 0);
  // A refused folder keeps its mode untouched.
  EXPECT_EQ(after.st_mode, before.st_mode);

  auto missing = platform::KeepFolderPrivate((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  // A missing folder fails at the open step, with the system's text.
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing").string() + ": No such file or directory");
}

}  // namespace
