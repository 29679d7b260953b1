// Whole-file replacement of JSON documents: exact bytes, mode, no leftovers, and a writer killed
// at any moment leaving a complete document.
#include "settings/atomic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "scratch.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using scratch::put;
using scratch::Slurp;

// The mask is cleared so the checked modes show what the writer asks for. The file comes out 0600
// and the parent folders it creates come out 0755.
TEST(WriteJSONAtomic, TwoBlankIndentNoFinalLineBreakOwnerOnly) {
  testimage::TempDir dir;
  auto path = dir / "deep" / "er" / "doc.json";
  nlohmann::ordered_json doc;
  doc["zeta"] = 1;
  doc["alpha"] = {{"list", {1, 2}}, {"empty", nlohmann::ordered_json::array()}};
  doc["markup"] = "<a&b>";
  util::Status st;
  {
    scratch::Umask mask(0);
    st = settings::WriteJSONAtomic(path.string(), doc);
  }
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Slurp(path),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"list\": [\n      1,\n      2\n    ],\n    \"empty\": []\n  },\n"
            "  \"markup\": \"\\u003ca\\u0026b\\u003e\"\n}");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir / "deep").permissions(), fs::perms(0755));
  // A temporary file is named "." plus the target's name plus ".tmp." and a suffix, and none may
  // remain after a successful write.
  EXPECT_TRUE(scratch::namesStartingWith(path.parent_path(), ".doc.json.tmp.").empty());
}

TEST(WriteJSONAtomic, ReplacesAnOlderFileAndItsMode) {
  testimage::TempDir dir;
  auto path = dir / "doc.json";
  // Under both masks, the older file's 0644 mode is not kept and the result is 0600. The longer
  // old text is gone entirely, leaving only "7".
  for (mode_t m : scratch::kMasks) {
    put(path, "an older and much longer document than the new one");
    fs::permissions(path, fs::perms(0644));
    {
      scratch::Umask mask(m);
      ASSERT_TRUE(settings::WriteJSONAtomic(path.string(), nlohmann::ordered_json(7)).has_value());
    }
    EXPECT_EQ(Slurp(path), "7");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600)) << "umask " << std::oct << m;
  }
  fs::create_symlink(path, dir / "link.json");

  // Written over the link, the link is replaced, not the file it named.
  ASSERT_TRUE(settings::WriteJSONAtomic((dir / "link.json").string(), nlohmann::ordered_json("x")).has_value());
  // The rename replaces the link entry itself, so link.json becomes a regular file while the file
  // it named still reads "7".
  EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(Slurp(path), "7");
}

TEST(WriteJSONAtomic, ATableKeepsItsKeysInByteOrder) {
  testimage::TempDir dir;
  auto path = dir / "table.json";
  // Plain nlohmann::json keeps object keys in a std::map with std::less, which is byte order, so
  // upper-case "B" comes before "a" and "b" whatever the insertion order.
  nlohmann::json table;
  table["b"] = 1;
  table["B"] = 2;
  table["a"] = 3;
  ASSERT_TRUE(settings::WriteJSONAtomic(path.string(), table).has_value());
  EXPECT_EQ(Slurp(path), "{\n  \"B\": 2,\n  \"a\": 3,\n  \"b\": 1\n}");
}

TEST(WriteJSONAtomic, EncodedTextIsWrittenAsGiven) {
  testimage::TempDir dir;
  auto path = dir / "meta.json";
  // EncodedJSON text is written byte for byte: its odd spacing and key order must come out
  // unchanged, under both masks.
  std::string text = "{\"remote\": {\"b\":1,\"a\":[ 2 ]}}";
  for (mode_t m : scratch::kMasks) {
    {
      scratch::Umask mask(m);
      ASSERT_TRUE(settings::WriteJSONAtomic(path.string(), settings::EncodedJSON{text}).has_value());
    }
    EXPECT_EQ(Slurp(path), text);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600)) << "umask " << std::oct << m;
  }
}

TEST(WriteJSONAtomic, FailuresLeaveTheTargetAndNoTemporaryFile) {
  testimage::TempDir dir;
  put(dir / "blocker", "x");
  fs::create_directories(dir / "dir.json" / "inside");
  put(dir / "kept.json", "{\"old\": true}");
  struct Case {
    const char* name;
    fs::path path;
    // Only the start of the message is compared, because the temporary file's name ends in a
    // suffix the test cannot know.
    std::string wantPrefix;
  } cases[] = {
      {"folder cannot be made", dir / "blocker" / "doc.json", "mkdir " + (dir / "blocker").string() + ": Not a directory"},
      {"a folder at the target", dir / "dir.json", "rename " + (dir / ".dir.json.tmp.").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = settings::WriteJSONAtomic(c.path.string(), nlohmann::ordered_json{{"new", true}});
    ASSERT_FALSE(st.has_value());
    // rfind with position 0 can match only at the start, so comparing the result to 0 is a
    // starts-with test.
    EXPECT_EQ(st.error().Message().rfind(c.wantPrefix, 0), 0u) << st.error().Message();
    // Even when the write fails, no temporary file for that target may be left in its folder.
    EXPECT_TRUE(scratch::namesStartingWith(c.path.parent_path(), "." + c.path.filename().string() + ".tmp.").empty());
  }
  // The failed rename left the folder that stood at the target, and its contents, in place.
  EXPECT_TRUE(fs::is_directory(dir / "dir.json" / "inside"));

  // A write that runs out of room half way: the file size limit stands in for a full disk.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that a write past the limit fails with "File too large" instead of
  // killing the test process.
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // An 8-byte limit is far below the new document of over 4096 bytes, so the temporary file's
  // write fails part way through.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = settings::WriteJSONAtomic((dir / "kept.json").string(), nlohmann::ordered_json{{"new", std::string(4096, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSignal);
  ASSERT_FALSE(st.has_value());
  // The error names the write to the temporary file, not the target.
  EXPECT_EQ(st.error().Message().rfind("write " + (dir / ".kept.json.tmp.").string(), 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find(": File too large"), std::string::npos) << st.error().Message();
  // The target keeps its old bytes, and the partly written temporary file is removed.
  EXPECT_EQ(Slurp(dir / "kept.json"), "{\"old\": true}");
  EXPECT_TRUE(scratch::namesStartingWith(dir.path(), ".kept.json.tmp.").empty());
}

// A document large enough that a kill often lands inside its write; every row names its version,
// so a reader can tell a complete document from a torn or mixed one.
constexpr int kRows = 4000;

// Each row is "version:index:" followed by 96 hyphens, since {:->96} pads an empty string to width
// 96 with '-'. For version 3, row 0 is "3:0:" plus 96 hyphens. 4000 rows of about 100 bytes make a
// document of roughly 400 KB.
nlohmann::ordered_json versioned(int64_t version) {
  nlohmann::ordered_json doc;
  doc["version"] = version;
  auto rows = nlohmann::ordered_json::array();
  for (int i = 0; i < kRows; i++) rows.push_back(fmt::format("{}:{}:{:->96}", version, i, ""));
  doc["rows"] = std::move(rows);
  return doc;
}

// The version of a complete document, or -1.
int64_t completeVersion(const std::string& text) {
  // With exceptions off, parse returns a discarded value for bad or cut-off text instead of
  // throwing, so a torn document yields -1.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc["version"].is_number_integer()) return -1;
  int64_t version = doc["version"].get<int64_t>();
  const auto& rows = doc["rows"];
  // Every row is checked against the top-level version, so a document mixing rows from two
  // versions also yields -1, as does a wrong row count.
  if (!rows.is_array() || rows.size() != kRows) return -1;
  for (int i = 0; i < kRows; i++) {
    if (!rows[i].is_string() || rows[i].get_ref<const std::string&>() != fmt::format("{}:{}:{:->96}", version, i, "")) {
      return -1;
    }
  }
  return version;
}

// Four threads write five versions each, with distinct versions t*100+i (0 to 304). The last file
// must be one complete version, and no temporary file may remain.
TEST(WriteJSONAtomic, ConcurrentWritersOfOneFileLeaveOneCompleteVersion) {
  testimage::TempDir dir;
  auto path = (dir / "index.json").string();
  constexpr int kThreads = 4, kWrites = 5;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kWrites; i++) {
          // The returned Status is tested as a bool, and each false one is counted as a failure.
          // The jthreads join at the end of the enclosing scope, before failures is read.
          if (!settings::WriteJSONAtomic(path, versioned(t * 100 + i))) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GE(completeVersion(Slurp(path)), 0);
  EXPECT_TRUE(scratch::namesStartingWith(dir.path(), ".index.json.tmp.").empty());
}

TEST(WriteJSONAtomic, AWriterKilledAtAnyMomentLeavesACompleteDocument) {
  testimage::TempDir dir;
  auto path = (dir / "index.json").string();
  // A complete version 0 exists before any child runs, so the first read of every round finds a
  // whole document rather than no file.
  ASSERT_TRUE(settings::WriteJSONAtomic(path, versioned(0)).has_value());
  std::mt19937 rng{std::random_device{}()};
  constexpr int kRounds = 12;
  for (int round = 1; round <= kRounds; round++) {
    SCOPED_TRACE(round);
    // Each round's versions start at round*1000000, so reading a version at or above first proves
    // this round's child has replaced the file at least once. Round 2, for example, writes
    // 2000000, 2000001, and so on.
    const int64_t first = int64_t{round} * 1000000;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes new versions without end until it is killed. It exits with status 1 only on
    // a failed write, which the WIFSIGNALED check then reports.
    if (child == 0) {
      for (int64_t v = first;; v++) {
        if (!settings::WriteJSONAtomic(path, versioned(v))) ::_exit(1);
      }
    }
    // Once the writer has replaced the file in this round it is busy with its next version; kill it
    // a random while later. Every read in between must find a complete document.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int64_t seen = -1;
    // The parent polls about every millisecond, for up to 60 seconds, until this round's first
    // version shows. Every read along the way must parse as a complete document.
    while (seen < first && std::chrono::steady_clock::now() < deadline) {
      seen = completeVersion(Slurp(path));
      ASSERT_GE(seen, 0) << "a reader saw a torn document";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(seen, first) << "the writer made no progress";
    // A random wait under 30 ms places the kill at a varying point inside the child's following
    // writes.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

    // After the kill, the file must still hold a complete version from this round, never the
    // child's half-written temporary file.
    int64_t after = completeVersion(Slurp(path));
    EXPECT_GE(after, first) << "the target is torn or missing after the kill";
  }
}

}  // namespace
