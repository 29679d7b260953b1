// Folders, whole-file replacement and the owned descriptor, on a scratch folder.
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/types.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/list_folder.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// The span views the string's own bytes without copying, so the string must outlive its use.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

using testsupport::Slurp;

// Writes `s` as the whole file, replacing any content; unlike `plant` elsewhere, it makes no
// parent folders.
void put(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// Making folders that already exist succeeds, with or without a trailing slash.
TEST(MakeFolders, CreatesMissingParentsAndAcceptsWhatIsThere) {
  testimage::TempDir dir;
  auto deep = (dir / "a" / "b" / "c").string();
  ASSERT_TRUE(platform::MakeFolders(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(platform::MakeFolders(deep).has_value());
  EXPECT_TRUE(platform::MakeFolders(deep + "/").has_value());
}

// The error names the file in the way, not the deeper path asked for, in both cases.
TEST(MakeFolders, AFileInTheWayIsNamed) {
  testimage::TempDir dir;
  put(dir / "file", "x");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {(dir / "file").string(), "mkdir " + (dir / "file").string() + ": Not a directory"},
      {(dir / "file" / "sub" / "deeper").string(), "mkdir " + (dir / "file").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = platform::MakeFolders(c.path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// The names in a folder, sorted.
std::vector<std::string> names(const fs::path& folder) {
  // Sorted because `directory_iterator` gives no fixed order, so results can be compared as
  // vectors.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReplaceFile, WritesWholeWithItsOwnModeAndLeavesNoTemporary) {
  // Both overloads are checked: one with the caller's temporary name, one that picks its own.
  for (bool namedTemporary : {false, true}) {
    SCOPED_TRACE(namedTemporary ? "temporary named by the caller" : "temporary named by the helper");
    testimage::TempDir dir;
    auto path = (dir / "f.bin").string(), tmp = (dir / "f.tmp").string();
    put(path, "old contents, longer than the new");
    // Under umask 077 a mode taken from the umask would be 0600 at most; the file ends 0644, so
    // the mode does not come from the umask.
    mode_t was = ::umask(077);
    auto st = namedTemporary ? platform::ReplaceFile(path, tmp, bytes("new")) : platform::ReplaceFile(path, bytes("new"));
    ::umask(was);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // The new content is shorter than the old, so a file exactly "new" shows nothing of the old
    // content is left past its end.
    EXPECT_EQ(Slurp(path), "new");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
    // Only the target remains, so the temporary was renamed or removed.
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f.bin"});
  }
}

TEST(ReplaceFile, ALinkAtTheTemporaryIsNotFollowed) {
  testimage::TempDir dir;
  auto path = (dir / "f.bin").string(), tmp = (dir / "f.tmp").string();
  put(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", tmp);
  // A link already at the temporary name does not stop the write or redirect it.
  ASSERT_TRUE(platform::ReplaceFile(path, tmp, bytes("data")).has_value());
  EXPECT_EQ(Slurp(path), "data");
  EXPECT_FALSE(fs::is_symlink(path));
  // The file the link pointed to is untouched, and the target is a plain file, not a link.
  EXPECT_EQ(Slurp(dir / "victim"), "untouched");
}

// A crash can leave a folder where an earlier program kept its temporary; it must not stop the
// file from ever being written again.
TEST(ReplaceFile, AFolderLeftAtTheTemporaryNameIsNoObstacle) {
  testimage::TempDir dir;
  auto path = (dir / "f.bin").string();
  // A folder, not empty, sits at the caller's temporary name, and another at a dot-prefixed name
  // beside the file.
  fs::create_directories(path + ".tmp/inside");
  fs::create_directories(dir / ".f.bin.tmp");
  ASSERT_TRUE(platform::ReplaceFile(path, path + ".tmp", bytes("one")).has_value());
  EXPECT_EQ(Slurp(path), "one");
  // The overload that picks its own temporary also writes despite the folders.
  ASSERT_TRUE(platform::ReplaceFile(path, bytes("two")).has_value());
  EXPECT_EQ(Slurp(path), "two");
}

// Writers of one file on several threads, each through the same temporary name: every
// replacement succeeds and the file is always one writer's whole content.
TEST(ReplaceFile, ConcurrentReplacementsOfOneFileStayApart) {
  testimage::TempDir dir;
  auto path = (dir / "f.bin").string();
  const std::string contents[] = {std::string(1000, 'a'), std::string(3000, 'b'), std::string(50, 'c')};
  // Atomic because all writer threads count into them.
  std::atomic<int> failures = 0, torn = 0;
  {
    std::vector<std::jthread> writers;
    for (const auto& text : contents) {
      writers.emplace_back([&] {
        for (int i = 0; i < 20; i++) {
          if (auto st = platform::ReplaceFile(path, path + ".tmp", bytes(text)); !st) {
            failures++;
            ADD_FAILURE() << st.error().Message();
          }
          // Any read must equal one writer's whole content; the three lengths (1000, 3000, 50)
          // differ, so a mix or a cut shows as torn.
          std::string now = Slurp(path);
          if (std::ranges::find(contents, now) == std::end(contents)) torn++;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  // All sixty replacements through one temporary name leave no temporary behind.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f.bin"});
}

TEST(ReplaceFile, FailuresNameTheStepAndLeaveNoTemporary) {
  testimage::TempDir dir;
  fs::create_directories(dir / "busy" / "inside");
  auto missing = (dir / "missing" / "f.tmp").string();
  // The temporary's folder is missing, so the open of the temporary fails.
  auto st = platform::ReplaceFile((dir / "f.bin").string(), missing, bytes("data"));
  ASSERT_FALSE(st.has_value());
  // The opened name is the caller's temporary name followed by a dot and more, so writers sharing
  // one name each get their own file.
  EXPECT_TRUE(st.error().Message().starts_with("open " + missing + ".")) << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": No such file or directory")) << st.error().Message();

  // A folder at the path itself: the rename fails and the temporary goes.
  auto busy = (dir / "busy").string();
  // A non-empty folder at the target makes the final rename fail after the temporary was written.
  st = platform::ReplaceFile(busy, busy + ".tmp", bytes("data"));
  ASSERT_FALSE(st.has_value());
  const std::string message = st.error().Message();
  // The message names both ends of the rename: the temporary, with its dot suffix, then the
  // target.
  EXPECT_TRUE(message.starts_with("rename " + busy + ".tmp.")) << message;
  EXPECT_TRUE(message.ends_with(" " + busy + ": Is a directory")) << message;
  // The failed rename leaves no temporary in the folder.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"busy"});
}

TEST(Fd, OwnershipMovesAndWriteErrorsNameThePath) {
  testimage::TempDir dir;
  auto path = (dir / "f").string();
  put(path, "x");
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  std::optional<platform::Fd> kept;
  {
    // Moving out of `first` and then `second` must hand ownership on without closing the
    // descriptor.
    platform::Fd first(raw);
    platform::Fd second(std::move(first));
    // A moved-from Fd holds -1.
    EXPECT_EQ(first.Get(), -1);
    kept.emplace(std::move(second));
  }
  ASSERT_EQ(kept->Get(), raw);
  // Both earlier owners are destroyed here, so the descriptor being still open shows that neither
  // closed it.
  EXPECT_NE(::fcntl(raw, F_GETFD), -1) << "a moved-from descriptor was closed";
  // Writing to a descriptor opened read-only fails with EBADF, and the message names the path
  // given, not the descriptor.
  auto st = platform::WriteAll(kept->Get(), path, bytes("y"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write " + path + ": Bad file descriptor");
  // Close returns 0 on success and leaves the Fd at -1, so its destructor has nothing more to
  // close.
  EXPECT_EQ(kept->Close(), 0);
  EXPECT_EQ(kept->Get(), -1);
}

TEST(MakeFolders, GivesNewFoldersTheModeAndLeavesExistingOnes) {
  testimage::TempDir dir;
  fs::create_directory(dir / "old");
  fs::permissions(dir / "old", fs::perms(0755));
  mode_t was = ::umask(022);
  // Under umask 022 the asked mode 0700 is kept as is (0700 & ~022 = 0700).
  auto st = platform::MakeFolders((dir / "old" / "a" / "b").string(), 0700);
  ::umask(was);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The existing folder keeps 0755: the mode applies only to folders this call makes.
  EXPECT_EQ(fs::status(dir / "old").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "old" / "a").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir / "old" / "a" / "b").permissions(), fs::perms(0700));
}

TEST(ReadFile, WholeContentAndIdentifiableMissingFile) {
  testimage::TempDir dir;
  std::string big(200000, 'x');
  // A NUL in the middle must not cut the content short.
  big[123456] = '\0';
  put(dir / "big", big);
  // 1 << 20 is 1048576 bytes, well above the 200000 written, so the limit plays no part here.
  auto got = platform::ReadFile((dir / "big").string(), 1 << 20);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, big);

  put(dir / "empty", "");
  // An empty file reads as an empty string, not an error.
  EXPECT_EQ(platform::ReadFile((dir / "empty").string(), 1 << 20).value(), "");

  auto missing = platform::ReadFile((dir / "missing").string(), 1 << 20);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing").string() + ": No such file or directory");

  auto folder = platform::ReadFile(dir.path().string(), 1 << 20);
  ASSERT_FALSE(folder.has_value());
  // Opening a folder succeeds, so it fails at the read step with EISDIR and is not taken for a
  // missing file.
  EXPECT_FALSE(folder.error().Is(platform::ErrNotExist));
  EXPECT_EQ(folder.error().Message(), "read " + dir.path().string() + ": Is a directory");
}

TEST(ReadFile, APipeThatWouldBlockIsRefusedNotWaitedOn) {
  testimage::TempDir dir;
  auto fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that stays silent: a blocking read would wait for it forever.
  platform::Fd writer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(writer.Get(), 0);
  auto got = platform::ReadFile(fifo, 1 << 20);
  ASSERT_FALSE(got.has_value());
  // `rfind(..., 0) == 0` checks the prefix; the reason after it is left open.
  EXPECT_EQ(got.error().Message().rfind("read " + fifo + ": ", 0), 0u) << got.error().Message();
}

// A file longer than the reader's limit is refused, whatever kind of file it is: one that never
// ends costs no more than the limit.
TEST(ReadFile, NothingLongerThanTheLimitIsRead) {
  testimage::TempDir dir;
  put(dir / "exact", std::string(1000, 'x'));
  put(dir / "over", std::string(1001, 'x'));
  // A file of exactly the limit is read whole.
  EXPECT_EQ(platform::ReadFile((dir / "exact").string(), 1000).value(), std::string(1000, 'x'));
  for (std::string path : {(dir / "over").string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    auto got = platform::ReadFile(path, 1000);
    ASSERT_FALSE(got.has_value());
    // Both the 1001-byte file and the endless device fail with the text of EFBIG.
    EXPECT_EQ(got.error().Message(), "read " + path + ": File too large");
  }
  // A link to the endless device is no way around the limit.
  fs::create_symlink("/dev/zero", dir / "settings.json");
  // Even with the large limit, the link leads to the endless device and is refused at the limit.
  auto linked = platform::ReadFile((dir / "settings.json").string(), 1 << 20);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Message(), "read " + (dir / "settings.json").string() + ": File too large");
}

TEST(CreateTemp, FreshExclusiveFilesWithTheirOwnMode) {
  testimage::TempDir dir;
  // Under umask 0277 a mode from the umask would be 0400 at most; the files must still come out
  // 0600.
  mode_t was = ::umask(0277);
  std::set<std::string> names;
  for (int i = 0; i < 20; i++) {
    auto tmp = platform::CreateTemp(dir.path().string(), ".doc.json.tmp-");
    ASSERT_TRUE(tmp.has_value()) << tmp.error().Message();
    EXPECT_GE(tmp->fd.Get(), 0);
    fs::path p(tmp->path);
    EXPECT_EQ(p.parent_path(), dir.path());
    auto name = p.filename().string();
    ASSERT_EQ(name.rfind(".doc.json.tmp-", 0), 0u) << name;
    auto digits = name.substr(std::string(".doc.json.tmp-").size());
    EXPECT_FALSE(digits.empty());
    // The name is the prefix followed by digits only.
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    // `symlink_status` checks the entry itself, so a link in its place would not pass as a file of
    // mode 0600.
    EXPECT_EQ(fs::symlink_status(p).permissions(), fs::perms(0600));
    // Twenty creations in one folder never reuse a name.
    EXPECT_TRUE(names.insert(name).second) << "name used twice: " << name;
  }
  ::umask(was);

  auto missing = platform::CreateTemp((dir / "nowhere").string(), "x");
  ASSERT_FALSE(missing.has_value());
  // A missing folder is reported as ErrNotExist, so callers can tell it apart.
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));
}

TEST(SyncFolder, ExistingFolderOrTheError) {
  testimage::TempDir dir;
  EXPECT_TRUE(platform::SyncFolder(dir.path().string()).has_value());
  // A missing folder fails with ErrNotExist rather than succeeding quietly.
  auto st = platform::SyncFolder((dir / "missing").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(platform::ErrNotExist));
}

// The folder is opened, then its path is taken over: the old folder moved away and a link to
// another put in its place, as another account could in a shared folder.
TEST(FilesAt, StayInTheOpenFolderAndReplaceALinkAtTheirName) {
  testimage::TempDir dir;
  fs::create_directories(dir / "victim");
  put(dir / "victim" / "doc.json", "victim's");
  auto missing = platform::OpenFolder((dir / "folder").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "folder").string() + ": No such file or directory");
  fs::create_directories(dir / "folder");
  // The descriptor held here stays on the folder itself whatever later happens to its path.
  auto held = platform::OpenFolder((dir / "folder").string());
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  fs::rename(dir / "folder", dir / "moved");
  fs::create_directory_symlink(dir / "victim", dir / "folder");
  fs::create_symlink(dir / "victim" / "doc.json", dir / "moved" / "doc.json");

  mode_t was = ::umask(077);
  // Writes into the held folder, now at "moved"; the link at "doc.json" is replaced by a plain
  // file, and the mode 0640 is kept despite umask 077.
  ASSERT_TRUE(platform::ReplaceFileAt(*held, "doc.json", bytes("new"), 0640).has_value());
  ::umask(was);
  EXPECT_FALSE(fs::is_symlink(dir / "moved" / "doc.json"));
  EXPECT_EQ(Slurp(dir / "moved" / "doc.json"), "new");
  EXPECT_EQ(fs::status(dir / "moved" / "doc.json").permissions(), fs::perms(0640));

  auto tmp = platform::CreateTempAt(*held, "dl-", 0600);
  ASSERT_TRUE(tmp.has_value()) << tmp.error().Message();
  // The reported path is the folder's path string as given at open, joined to the name, although
  // the file sits in "moved".
  EXPECT_EQ(tmp->path, (dir / "folder").string() + "/" + tmp->name);
  EXPECT_TRUE(fs::exists(dir / "moved" / tmp->name));
  // Renaming between names in the held folder works without its path.
  ASSERT_TRUE(platform::RenameAt(*held, tmp->name, *held, "picture.png").has_value());
  EXPECT_TRUE(fs::exists(dir / "moved" / "picture.png"));
  // The victim's folder still holds only its own file with its own content.
  EXPECT_EQ(names(dir / "victim"), std::vector<std::string>{"doc.json"});
  EXPECT_EQ(Slurp(dir / "victim" / "doc.json"), "victim's");

  auto failed = platform::RenameAt(*held, "missing", *held, "other");
  ASSERT_FALSE(failed.has_value());
  // The message names both ends by the folder's original path and the names given.
  EXPECT_EQ(failed.error().Message(), "rename " + (dir / "folder/missing").string() + " " +
                                          (dir / "folder/other").string() + ": No such file or directory");
  // A folder at the name: the replacement fails and leaves no temporary behind.
  fs::create_directories(dir / "moved" / "busy" / "inside");
  // A non-empty folder at the name makes the replacement fail at its last step.
  auto busy = platform::ReplaceFileAt(*held, "busy", bytes("x"));
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Message().ends_with(" " + (dir / "folder/busy").string() + ": Is a directory"))
      << busy.error().Message();
  // Only the three expected names remain in the held folder, so no temporary was left.
  EXPECT_EQ(names(dir / "moved"), (std::vector<std::string>{"busy", "doc.json", "picture.png"}));
}

TEST(ListFolder, EntriesInNameOrderWithoutFollowingLinks) {
  testimage::TempDir dir;
  const fs::path folder = dir / "folder";
  fs::create_directories(folder / "b-folder");
  put(folder / "c-file", "x");
  put(folder / ".hidden", "x");
  fs::create_directory_symlink(folder / "b-folder", folder / "a-link");
  fs::create_directory_symlink(folder, dir / "link");

  // Entries come back sorted by byte order, so ".hidden" sorts before the letters.
  auto entries = platform::ListFolder(folder.string(), platform::AtLink::Refuse);
  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.folder);
  // A link to a folder is listed but not counted as a folder, since it is not followed.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {".hidden", false}, {"a-link", false}, {"b-folder", true}, {"c-file", false}}));

  // Follow lets the listed folder itself be reached through a link; Refuse refuses that link.
  auto through = platform::ListFolder((dir / "link").string(), platform::AtLink::Follow);
  ASSERT_TRUE(through.has_value()) << through.error().Message();
  EXPECT_EQ(through->size(), 4u);
  EXPECT_FALSE(platform::ListFolder((dir / "link").string(), platform::AtLink::Refuse).has_value());

  auto missing = platform::ListFolder((dir / "missing").string(), platform::AtLink::Follow);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));
  auto file = platform::ListFolder((folder / "c-file").string(), platform::AtLink::Follow);
  ASSERT_FALSE(file.has_value());
  // A file given as the folder fails at the open step with ENOTDIR's text.
  EXPECT_EQ(file.error().Message(), "open " + (folder / "c-file").string() + ": Not a directory");
}

}  // namespace
