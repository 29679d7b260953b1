// The library folder on disk: paths, the index file's presence and errors, and the usage totals.
#include "library/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "image_builder.h"
#include "platform/beneath.h"
#include "platform/fd.h"
#include "scratch.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using scratch::put;
using scratch::Slurp;

TEST(LibraryPaths, DerivedFromTheRoot) {
  library::Library lib{"/Users/me//Ovelio Vezed/"};
  EXPECT_EQ(lib.IndexPath(), "/Users/me/Ovelio Vezed/index.json");
  EXPECT_EQ(lib.PlayDir("tetris-2"), "/Users/me/Ovelio Vezed/vovud/tetris-2");
  EXPECT_EQ(lib.MetaPath("tetris-2"), "/Users/me/Ovelio Vezed/vovud/tetris-2/meta.json");
  EXPECT_EQ(lib.FirmwarePath("tetris-2"), "/Users/me/Ovelio Vezed/vovud/tetris-2/firmware.bin");
  EXPECT_EQ(lib.TempDir(), "/Users/me/Ovelio Vezed/.tmp");
}

TEST(HasIndex, OnlyARegularFile) {
  testimage::TempDir dir;
  EXPECT_FALSE((library::Library{(dir / "missing").string()}.HasIndex()));
  EXPECT_FALSE((library::Library{""}.HasIndex()));

  library::Library lib{dir.path().string()};
  fs::create_directory(dir / "index.json");
  EXPECT_FALSE(lib.HasIndex());
  fs::remove(dir / "index.json");

  put(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "index.json");
  EXPECT_FALSE(lib.HasIndex()) << "a link is no index of the library's, even to a file beside it";
  fs::remove(dir / "real.json");
  EXPECT_FALSE(lib.HasIndex()) << "a dangling link";
  fs::remove(dir / "index.json");
  put(dir / "index.json", "{}");
  EXPECT_TRUE(lib.HasIndex());
}

// An index that another account can put where the user's goes, in a library folder it can write
// into (a shared folder open to all, sticky or not): a link at "index.json", or a file of its own
// that lists its plays as ready. Neither is the user's index: both read as none, and the log says
// why, once however often the page asks. The library folder itself may be a link, and may belong
// to anyone.
class PlantedIndex : public ::testing::Test {
 protected:
  PlantedIndex() {
    fs::create_directories(root);
    library::Index index;
    index.Vezed.push_back(library::Play{.ID = 1, .Slug = "b-1", .Ready = true});
    EXPECT_TRUE(library::Library{(dir / "elsewhere").string()}.SaveIndex(index));
  }

  // Loads the index twice and gives the first error's text, and what the log said meanwhile.
  std::pair<std::string, std::string> refusal() {
    ::testing::internal::CaptureStderr();
    auto first = lib.LoadIndex();
    auto second = lib.LoadIndex();
    EXPECT_FALSE(lib.HasIndex());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(first.has_value());
    EXPECT_FALSE(second.has_value());
    if (first) return {"", log};
    EXPECT_TRUE(first.error().Is(platform::ErrRefusedFolder)) << first.error().Message();
    return {first.error().Message(), log};
  }
  // What the log holds after refusal(): one line for the loads, one for the look, each once.
  static std::string told(const std::string& why) {
    std::string looked = "stat" + why.substr(why.find(' '));
    return "the library index is treated as absent: " + why + "\nthe library index is treated as absent: " + looked +
           "\n";
  }
  static std::string loggedLines(const std::string& log) {
    std::string out;
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      std::string line = log.substr(at, end - at + 1);
      out += line.size() > 20 ? line.substr(20) : line;  // without "YYYY/MM/DD HH:MM:SS "
      at = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
  }

  testimage::TempDir dir;
  fs::path root = dir / "shared";
  library::Library lib{root.string()};
};

TEST_F(PlantedIndex, ALinkOrSomethingElseThanAFileIsNone) {
  const std::string index = (root / "index.json").string();
  fs::create_symlink(dir / "elsewhere/index.json", index);
  auto [linked, log] = refusal();
  EXPECT_EQ(linked, "open " + index + ": Too many levels of symbolic links");
  EXPECT_EQ(loggedLines(log), told(linked));

  // A pipe is refused at once, never waited on.
  fs::remove(index);
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  auto [pipe, pipeLog] = refusal();
  EXPECT_EQ(pipe, "read " + index + ": not a regular file");
  EXPECT_EQ(loggedLines(pipeLog), told(pipe));

  fs::remove(index);
  fs::copy_file(dir / "elsewhere/index.json", index);
  fs::create_directory_symlink(root, dir / "linked");
  auto throughLinkedRoot = library::Library{(dir / "linked").string()}.LoadIndex();
  ASSERT_TRUE(throughLinkedRoot.has_value()) << throughLinkedRoot.error().Message();
  EXPECT_EQ(throughLinkedRoot->Vezed.size(), 1u);
}

TEST_F(PlantedIndex, OneOfAnotherAccountIsNone) {
  if (!testsupport::CanHandFilesAway()) GTEST_SKIP() << "only root can make a file of another account here";
  const std::string index = (root / "index.json").string();
  fs::copy_file(dir / "elsewhere/index.json", index);
  fs::permissions(root, fs::perms(01777));
  ASSERT_TRUE(testsupport::HandToAnotherAccount(index));
  auto [planted, log] = refusal();
  EXPECT_EQ(planted, "open " + index + ": the file belongs to another account (uid 65534)");
  EXPECT_EQ(loggedLines(log), told(planted));

  // The user's own index in a library folder of another account's is the user's.
  fs::remove(index);
  fs::copy_file(dir / "elsewhere/index.json", index);
  ASSERT_EQ(::lchown(root.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
  EXPECT_TRUE(lib.HasIndex());
  auto own = lib.LoadIndex();
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_EQ(own->Vezed.size(), 1u);
}

TEST(LoadIndex, Refusals) {
  testimage::TempDir dir;
  library::Library lib{dir.path().string()};

  auto missing = lib.LoadIndex();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));
  EXPECT_TRUE(library::Library{""}.LoadIndex().error().Is(platform::ErrNotExist));

  struct Case {
    const char* name;
    const char* text;
    const char* want;  // null: a decoding error, whatever its words
  } cases[] = {
      {"version 2", R"({"version":2,"vovud":[]})", "unsupported index version"},
      {"no version", R"({"vovud":[]})", "unsupported index version"},
      {"version 0", R"({"version":0})", "unsupported index version"},
      {"not JSON", "{", nullptr},
      {"a version as text", R"({"version":"1"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir / "index.json", c.text);
    auto got = lib.LoadIndex();
    ASSERT_FALSE(got.has_value());
    if (c.want) {
      EXPECT_TRUE(got.error().Is(library::ErrUnsupportedVersion));
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      EXPECT_FALSE(got.error().Is(library::ErrUnsupportedVersion));
    }
  }
}

TEST(SaveIndex, CreatesTheFolderAndAFailureKeepsTheOldFile) {
  testimage::TempDir dir;
  library::Library fresh{(dir / "new library").string()};
  library::Index index{.Origin = "https://community.example"};
  ASSERT_TRUE(fresh.SaveIndex(index).has_value());
  auto back = fresh.LoadIndex();
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, index);

  // A folder standing in a place the rename needs.
  fs::create_directories(dir / "blocked" / "index.json" / "x");
  library::Library blocked{(dir / "blocked").string()};
  auto st = blocked.SaveIndex(index);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(fs::is_directory(dir / "blocked" / "index.json" / "x"));
  EXPECT_TRUE(scratch::namesStartingWith(dir / "blocked", ".index.json.tmp.").empty());

  bool before = fs::exists("index.json");
  EXPECT_FALSE(library::Library{""}.SaveIndex(index).has_value());
  EXPECT_EQ(fs::exists("index.json"), before) << "an empty root must not write into the working folder";
}

// The size that counts is the written text's: "<", ">" and "&" are written six bytes each, so an
// index of few texts may still be more than the reader takes.
TEST(SaveIndex, NeverWritesMoreThanItsLimitAndARefusalKeepsTheOldFile) {
  testimage::TempDir dir;
  library::Library lib{dir.path().string()};
  library::Index old{.Origin = "https://old.example"};
  ASSERT_TRUE(lib.SaveIndex(old).has_value());
  const std::string oldText = Slurp(lib.IndexPath());

  library::Index marked{.Origin = "https://community.example",
                        .Vezed = {library::Play{.ID = 1, .Slug = "marks", .Title = {std::string(1000, '<'), "&>"}}}};
  marked.Version = library::kIndexVersion;
  const std::string text = library::EncodeIndex(marked, 2);
  ASSERT_GT(text.size(), 6000u);
  for (size_t limit : {size_t{0}, size_t{100}, size_t{1000}, text.size() - 1}) {
    SCOPED_TRACE(limit);
    library::Index copy = marked;
    auto st = lib.SaveIndex(copy, limit);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(library::ErrIndexTooLarge)) << st.error().Message();
    EXPECT_EQ(Slurp(lib.IndexPath()), oldText);
    EXPECT_TRUE(scratch::namesStartingWith(dir.path(), ".index.json.tmp.").empty());
  }
  library::Index copy = marked;
  auto st = lib.SaveIndex(copy, text.size());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Slurp(lib.IndexPath()), text);
  auto back = lib.LoadIndex();
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, marked);

  // The default limit is what LoadIndex reads.
  library::Index fits = marked;
  EXPECT_EQ(library::EncodeIndexWithin(fits, 2, library::kMaxIndexFile).value(), text);
  auto refused = library::EncodeIndexWithin(fits, 2, 5000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "the library index would be larger than 5000 bytes, more than the program reads back");
  EXPECT_EQ(library::EncodeIndexWithin(fits, 2, size_t{256} << 20).value(), text);
}

TEST(Usage, RegularFilesOnlyWithoutFollowingLinks) {
  testimage::TempDir dir;
  EXPECT_EQ(library::Library{(dir / "missing").string()}.Usage().Bytes, 0);
  EXPECT_EQ(library::Library{(dir / "missing").string()}.Usage().Files, 0);

  auto root = dir / "lib";
  fs::create_directories(root / "vovud" / "p1" / "gallery");
  fs::create_directories(root / "avatars");
  fs::create_directories(root / ".tmp");
  put(root / "index.json", std::string(100, 'i'));
  put(root / "vovud" / "p1" / "firmware.bin", std::string(4096, 'f'));
  put(root / "vovud" / "p1" / "gallery" / "1.png", std::string(10, 'g'));
  put(root / "avatars" / "a.png", "");
  put(root / ".tmp" / "dl-1", std::string(7, 'd'));
  // Links add nothing, whether to a large file, a folder full of files, or nowhere.
  put(dir / "outside.bin", std::string(1 << 20, 'x'));
  fs::create_directories(dir / "outside-folder");
  put(dir / "outside-folder" / "big", std::string(1 << 16, 'y'));
  fs::create_symlink(dir / "outside.bin", root / "vovud" / "p1" / "link.bin");
  fs::create_directory_symlink(dir / "outside-folder", root / "avatars" / "linked");
  fs::create_symlink(dir / "nowhere", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  auto totals = library::Library{root.string()}.Usage();
  EXPECT_EQ(totals.Bytes, 100 + 4096 + 10 + 0 + 7);
  EXPECT_EQ(totals.Files, 5);

  // A root reached through a link is the library itself.
  fs::create_directory_symlink(root, dir / "root-link");
  auto viaLink = library::Library{(dir / "root-link").string()}.Usage();
  EXPECT_EQ(viaLink.Bytes, totals.Bytes);
  EXPECT_EQ(viaLink.Files, totals.Files);
}

// A 1777 library folder where another account added a huge sparse file and a folder of files:
// they are not the user's library and would be left behind by a move, so they count for nothing.
TEST(Usage, AnotherAccountsFilesAddNothing) {
  if (!testsupport::CanHandFilesAway()) GTEST_SKIP() << "only root can make a file of another account here";
  testimage::TempDir dir;
  auto root = dir / "lib";
  fs::create_directories(root / "vovud" / "p1");
  put(root / "vovud" / "p1" / "firmware.bin", std::string(4096, 'f'));
  fs::permissions(root, fs::perms(01777));
  put(root / "theirs.bin", "");
  fs::resize_file(root / "theirs.bin", uintmax_t{1} << 40);
  fs::create_directories(root / "theirs" / "deep");
  put(root / "theirs" / "deep" / "x", std::string(1000, 'x'));
  put(root / "vovud" / "p1" / "planted.bin", std::string(500, 'p'));
  ASSERT_TRUE(testsupport::HandToAnotherAccount(root / "theirs.bin"));
  ASSERT_TRUE(testsupport::HandToAnotherAccount(root / "theirs"));
  ASSERT_TRUE(testsupport::HandToAnotherAccount(root / "vovud" / "p1" / "planted.bin"));

  auto totals = library::Library{root.string()}.Usage();
  EXPECT_EQ(totals.Bytes, 4096);
  EXPECT_EQ(totals.Files, 1);
}

}  // namespace
