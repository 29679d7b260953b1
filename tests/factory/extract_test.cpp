/*
 * These tests cover factory::extractSet and factory::Extract, which write a firmware set into a
 * SetName folder under a target directory. The fixture keeps three small files in memory, together
 * with their SHA-256 digests and layout rows, and extractInto hands extractSet a reader that
 * serves them by their "firmware/" name. The tests compare inode numbers before and after a second
 * run to tell files left in place from rewritten ones. They also check file modes, leftover ".tmp"
 * siblings and paths outside the folder. Each damage case starts from a whole set produced by the
 * previous extract, then breaks only two.bin.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "factory/factory.h"
#include "firmware/sha256.h"
#include "image_builder.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using factory::Segment;

std::span<const unsigned char> asBytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

using testsupport::Slurp;

void put(const fs::path& p, std::string_view s) { testimage::writeFile(p, asBytes(s)); }

// lstat reports the inode of a link itself rather than of its target. A path that does not exist
// yields 0.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A small set of three files, so each case can damage one of them.
class Extract : public ::testing::Test {
 protected:
  Extract() {
    // The digests are computed from the same text the reader serves, so the rows validate. The
    // sizes 10, 6 and 11 are the lengths of "first file", "second" and "third file!".
    for (auto [name, data] : {std::pair{"one.bin", "first file"}, {"two.bin", "second"}, {"three.bin", "third file!"}}) {
      files["firmware/" + std::string(name)] = data;
      digests.push_back(firmware::Sha256Hex(asBytes(data)));
    }
    rows = {{0x0, "one.bin", 10, digests[0]}, {0x1000, "two.bin", 6, digests[1]}, {0x2000, "three.bin", 11, digests[2]}};
  }
  util::Result<std::string> extract() { return extractInto(dir.path()); }
  util::Result<std::string> extractInto(const fs::path& target) {
    // The reader returns spans into the files map, so the map must outlive the call. An unknown
    // name fails with a file-does-not-exist error.
    return factory::extractSet(target.string(), rows, [&](std::string_view name) -> util::Result<std::span<const unsigned char>> {
      auto it = files.find(std::string(name));
      if (it == files.end()) return util::Fail(util::Errorf("open {}: file does not exist", name));
      return asBytes(it->second);
    });
  }
  fs::path folder() const { return dir / std::string(factory::SetName); }
  // Every row's file holds its carried asBytes, as a regular file, and no temporary is left.
  void expectWhole() {
    for (const auto& r : rows) {
      auto p = folder() / std::string(r.Name);
      // symlink_status keeps a link at the file's name from passing as a regular file by way of
      // its target.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
      EXPECT_EQ(Slurp(p), files["firmware/" + std::string(r.Name)]) << p;
      EXPECT_FALSE(fs::exists(fs::symlink_status(p.string() + ".tmp"))) << p;
    }
  }
  std::map<std::string, std::string> files;
  std::vector<std::string> digests;
  std::vector<Segment> rows;
  testimage::TempDir dir;
};

TEST_F(Extract, FreshFolderThenNothingIsRewritten) {
  auto got = extract();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, folder().string());
  expectWhole();
  struct stat st {};
  ASSERT_EQ(::stat((folder() / "two.bin").c_str(), &st), 0);
  // The extracted file must have mode 0644 after the permission bits are masked.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::vector<ino_t> before;
  for (const auto& r : rows) before.push_back(inode(folder() / std::string(r.Name)));
  // A file that is not in the set must survive a second run, so extraction does not clear the
  // folder.
  put(folder() / "extra.txt", "mine");
  ASSERT_TRUE(extract().has_value());
  // An unchanged inode shows the file was left in place rather than replaced.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(inode(folder() / std::string(rows[i].Name)), before[i]);
  EXPECT_EQ(Slurp(folder() / "extra.txt"), "mine");
}

TEST_F(Extract, RewritesOnlyTheDamagedFile) {
  struct Damage {
    const char* name;
    void (*apply)(const fs::path& target);
  };
  const Damage damages[] = {
      {"missing", [](const fs::path& p) { fs::remove(p); }},
      {"one byte short", [](const fs::path& p) { put(p, "secon"); }},
      {"one byte changed", [](const fs::path& p) { put(p, "secone"); }},
      {"longer", [](const fs::path& p) { put(p, "second and more"); }},
      {"stale temporary beside it", [](const fs::path& p) {
         fs::remove(p);
         put(p.string() + ".tmp", "half-written garbage of an earlier run");
       }},
      {"stale temporary is a link", [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(p.parent_path().parent_path() / "victim", p.string() + ".tmp");
       }},
      {"a link to a device", [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink("/dev/zero", p);
       }},
      {"a FIFO", [](const fs::path& p) {
         fs::remove(p);
         // Opening a FIFO that has no writer blocks, so this case also requires that the damaged
         // name is replaced rather than read.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  ASSERT_TRUE(extract().has_value());
  put(dir / "victim", "untouched");
  auto damaged = folder() / "two.bin";
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    d.apply(damaged);
    ino_t one = inode(folder() / "one.bin"), three = inode(folder() / "three.bin");
    auto got = extract();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    expectWhole();
    EXPECT_EQ(inode(folder() / "one.bin"), one);
    EXPECT_EQ(inode(folder() / "three.bin"), three);
    EXPECT_EQ(Slurp(dir / "victim"), "untouched");
  }
}

TEST_F(Extract, FailedRowKeepsEarlierRowsAndLeavesNoTemporary) {
  // A non-empty directory at two.bin makes the rename fail. one.bin was already written and stays,
  // while three.bin is never reached, so rows are handled in order and stop at the first failure.
  fs::create_directories(folder() / "two.bin" / "inside");
  auto got = extract();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("rename"), std::string::npos) << got.error().Message();
  EXPECT_EQ(Slurp(folder() / "one.bin"), "first file");
  EXPECT_FALSE(fs::exists(folder() / "two.bin.tmp"));
  EXPECT_FALSE(fs::exists(folder() / "three.bin"));

  fs::remove_all(folder() / "two.bin");
  ASSERT_TRUE(extract().has_value());
  expectWhole();
}

TEST_F(Extract, DamagedSetWritesNothing) {
  // The change keeps the length at 11, so the failure comes from the digest. The whole set is
  // checked before the folder is created, which is why the folder does not exist afterwards.
  files["firmware/three.bin"] = "third file?";
  auto got = extract();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(factory::ErrIntegrity));
  EXPECT_EQ(got.error().Message(), "factory firmware failed its integrity check: three.bin SHA-256 mismatch");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(Extract, FolderCannotBeMade) {
  put(dir / "file", "x");
  auto got = extractInto(dir / "file" / "sub");
  ASSERT_FALSE(got.has_value());
  // The message names the path that could not be made, dir/file, not the full target.
  EXPECT_EQ(got.error().Message(), "mkdir " + (dir / "file").string() + ": Not a directory");
}

TEST(ExtractCarried, UnpacksTheWholeSetOnceIntoNestedFolders) {
  testimage::TempDir dir;
  auto target = (dir / "state" / "factory-firmware").string();
  auto got = factory::Extract(target);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, target + "/" + std::string(factory::SetName));
  for (const auto& row : factory::Segments) {
    auto p = fs::path(*got) / std::string(row.Name);
    auto carried = *factory::ReadCarried("firmware/" + std::string(row.Name));
    std::string want(reinterpret_cast<const char*>(carried.data()), carried.size());
    EXPECT_TRUE(Slurp(p) == want) << p;
  }
  // One byte short on the last file: only that one is written again.
  auto imgava = fs::path(*got) / "imgava.bin";
  // Segments[3] is imgava.bin. The rerun must restore its full Size and leave bootloader.bin's
  // inode alone.
  fs::resize_file(imgava, fs::file_size(imgava) - 1);
  ino_t boot = inode(fs::path(*got) / "bootloader.bin");
  ASSERT_TRUE(factory::Extract(target).has_value());
  EXPECT_EQ(fs::file_size(imgava), static_cast<uintmax_t>(factory::Segments[3].Size));
  EXPECT_EQ(inode(fs::path(*got) / "bootloader.bin"), boot);
}

}  // namespace
