// The settings store on a scratch state folder: defaults, repair, updates and their failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "image_builder.h"
#include "scratch.h"
#include "settings/settings.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using scratch::put;
using scratch::Slurp;

// The settings in force without a usable file: both folders unset (empty) and the language "auto".
const settings::Settings kDefaults{.LibraryDir = "", .Language = "auto", .BackupDir = ""};

// A failed Open is recorded as a test failure here and gives nullptr, so each caller asserts on
// the pointer before using it.
std::unique_ptr<settings::Store> open(const fs::path& dir) {
  auto store = settings::Open(dir.string());
  EXPECT_TRUE(store.has_value()) << store.error().Message();
  return store ? std::move(*store) : nullptr;
}

TEST(SettingsOpen, WithoutAFileGivesTheDefaultsAndWritesNothing) {
  testimage::TempDir dir;
  auto state = dir / "config" / "Tallowick" / "Ovelio Vezed";
  std::unique_ptr<settings::Store> store;
  {
    // Under a mask of 022, folders made with a wide mode would come out 0755. The 0700 checks
    // below therefore show that the state folder and the "config" parent it creates are
    // owner-only.
    scratch::Umask mask(022);
    store = open(state);
  }
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get(), kDefaults);
  EXPECT_EQ(fs::status(state).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir / "config").permissions(), fs::perms(0700));
  // Opening without a settings file creates the folders but writes nothing into them.
  EXPECT_TRUE(fs::is_empty(state));
}

TEST(SettingsOpen, ReadsTheFileAndRepairsTheLanguageInMemoryOnly) {
  struct Case {
    const char* name;
    const char* file;
    settings::Settings want;
  } cases[] = {
      {"all three", R"({"libraryDir":"/lib","language":"zh","backupDir":"/bk"})", {"/lib", "zh", "/bk"}},
      {"other language code", R"({"libraryDir":"/lib","language":"fr"})", {"/lib", "auto", ""}},
      {"upper case", R"({"language":"EN"})", {"", "auto", ""}},
      {"missing keys are empty", R"({"backupDir":"/bk"})", {"", "auto", "/bk"}},
      {"unknown keys and nulls", R"({"libraryDir":null,"language":"en","extra":[1,2]})", {"", "en", ""}},
      {"not JSON", "libraryDir=/lib", kDefaults},
      {"a number as the folder", R"({"libraryDir":5,"language":"zh"})", kDefaults},
      {"not an object", R"(["zh"])", kDefaults},
      {"empty file", "", kDefaults},
  };
  // Each case also checks that the file's bytes are unchanged. A repaired language, a dropped
  // wrong-typed value or defaults after bad JSON live only in memory. An unknown language becomes
  // "auto" while the other fields stay, a null counts as empty, and a wrong-typed field discards
  // the whole file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testimage::TempDir dir;
    put(dir / "settings.json", c.file);
    auto store = open(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Get(), c.want);
    EXPECT_EQ(Slurp(dir / "settings.json"), c.file) << "opening rewrote the file";
  }
}

TEST(SettingsOpen, FailsOnlyWhenTheFolderOrFileCannotBeRead) {
  testimage::TempDir dir;
  put(dir / "file", "x");
  // A regular file on the path blocks folder creation, and the error names mkdir and the path of
  // the blocking file.
  auto blocked = settings::Open((dir / "file" / "state").string());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Message(), "mkdir " + (dir / "file").string() + ": Not a directory");

  // A folder standing at settings.json makes the read fail, and Open fails instead of falling back
  // to defaults.
  fs::create_directories(dir / "state" / "settings.json");
  auto unreadable = settings::Open((dir / "state").string());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message(), "read " + (dir / "state" / "settings.json").string() + ": Is a directory");
}

// A settings file is a few short texts: one above 1 MiB, or one that never ends, cannot be read,
// and the start-up ends on it instead of reading without end.
TEST(SettingsOpen, AFileAboveOneMebibyteCannotBeRead) {
  testimage::TempDir dir;
  const std::string valid = R"({"libraryDir":"/lib","language":"zh"})";
  // Space padding brings the file to exactly 1 << 20 = 1048576 bytes of valid JSON, which is still
  // read. The single extra space added below makes it one byte too many, and the read fails.
  const std::string atLimit = valid + std::string((1 << 20) - valid.size(), ' ');
  put(dir / "settings.json", atLimit);
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get(), (settings::Settings{"/lib", "zh", ""}));

  const std::string path = (dir / "settings.json").string();
  put(dir / "settings.json", atLimit + " ");
  auto over = settings::Open(dir.path().string());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "read " + path + ": File too large");

  fs::remove(dir / "settings.json");
  // /dev/zero never ends, so the read must stop at the limit and report the same "File too large"
  // error.
  fs::create_symlink("/dev/zero", dir / "settings.json");
  auto endless = settings::Open(dir.path().string());
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().Message(), "read " + path + ": File too large");
}

// Only an absolute path names a folder: any other text from the file counts as unset, and the
// log says so.
TEST(SettingsOpen, FolderTextsThatAreNotAbsolutePathsCountAsUnset) {
  struct Case {
    const char* name;
    std::string text;  // as JSON, quotes included
    std::string want;
    std::string logged;  // the text as the log line quotes it; empty: no line
  } cases[] = {
      {"absolute", R"("/Users/me/lib")", "/Users/me/lib", ""},
      {"unset", R"("")", "", ""},
      {"relative", R"("lib")", "", R"("lib")"},
      {"dot", R"(".")", "", R"(".")"},
      {"URL", R"("file:///etc")", "", R"("file:///etc")"},
      {"option", R"("--help")", "", R"("--help")"},
      {"home shorthand", R"("~/lib")", "", R"("~/lib")"},
      {"NUL inside", R"("/tmp/x\u0000/etc")", "", R"("/tmp/x\x00/etc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testimage::TempDir dir;
    // The same text goes into both folder keys, so each case checks both keys at once, next to a
    // valid language.
    put(dir / "settings.json", R"({"libraryDir":)" + c.text + R"(,"language":"en","backupDir":)" + c.text + "}");
    // Captures what Open writes to stderr, so the log lines can be checked.
    testing::internal::CaptureStderr();
    auto store = open(dir.path());
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Get(), (settings::Settings{c.want, "en", c.want}));
    // Absolute paths and the empty string are accepted without a log line. Any other text gives
    // one line per key with the text quoted, and a NUL inside it is shown as \x00.
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      for (const char* key : {"libraryDir", "backupDir"}) {
        EXPECT_NE(log.find(std::string("settings: ") + key + " " + c.logged +
                           " is not an absolute folder path; it counts as unset\n"),
                  std::string::npos)
            << log;
      }
    }
  }
}

TEST(SettingsUpdate, WritesTheFileExactlyAndKeepsItForTheNextStart) {
  testimage::TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store);

  settings::UpdateResult r;
  // The file is removed before each write, so its 0600 mode comes from that write alone, under
  // either mask.
  for (mode_t m : scratch::kMasks) {
    fs::remove(dir / "settings.json");
    {
      scratch::Umask mask(m);
      r = store->Update([](settings::Settings& s) {
        s.LibraryDir = "/Users/me/Documents/Ovelio Vezed";
        s.Language = "zh";
      });
    }
    ASSERT_TRUE(r.Status.has_value()) << r.Status.error().Message();
    EXPECT_EQ(fs::status(dir / "settings.json").permissions(), fs::perms(0600)) << "umask " << std::oct << m;
  }
  settings::Settings want{"/Users/me/Documents/Ovelio Vezed", "zh", ""};
  EXPECT_EQ(r.Current, want);
  EXPECT_EQ(store->Get(), want);
  // An empty backupDir is left out of the file. Keys are written in the order libraryDir,
  // language, with a two-space indent and no final line break.
  EXPECT_EQ(Slurp(dir / "settings.json"),
            "{\n  \"libraryDir\": \"/Users/me/Documents/Ovelio Vezed\",\n  \"language\": \"zh\"\n}");

  r = store->Update([](settings::Settings& s) { s.BackupDir = "/bk<&>"; });
  ASSERT_TRUE(r.Status.has_value()) << r.Status.error().Message();
  EXPECT_EQ(Slurp(dir / "settings.json"),
            "{\n  \"libraryDir\": \"/Users/me/Documents/Ovelio Vezed\",\n  \"language\": \"zh\",\n"
            "  \"backupDir\": \"/bk\\u003c\\u0026\\u003e\"\n}");

  // A fresh store opened on the same folder reads back exactly what the first store holds.
  auto reopened = open(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Get(), store->Get());
}

TEST(SettingsUpdate, AnInvalidLanguageChangesNothing) {
  testimage::TempDir dir;
  put(dir / "settings.json", R"({"libraryDir":"/lib","language":"en"})");
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  for (const char* language : {"EN", "", "de", "auto "}) {
    SCOPED_TRACE(language);
    // The update also changes LibraryDir, but because the language is invalid the whole change is
    // dropped, not only the language.
    auto r = store->Update([&](settings::Settings& s) {
      s.LibraryDir = "/elsewhere";
      s.Language = language;
    });
    ASSERT_FALSE(r.Status.has_value());
    EXPECT_TRUE(r.Status.error().Is(settings::ErrInvalidLanguage));
    EXPECT_EQ(r.Status.error().Message(), "invalid language");
    // Current holds the settings still in force after the refused update, and the file keeps its
    // bytes.
    EXPECT_EQ(r.Current, (settings::Settings{"/lib", "en", ""}));
    EXPECT_EQ(store->Get(), r.Current);
    EXPECT_EQ(Slurp(dir / "settings.json"), R"({"libraryDir":"/lib","language":"en"})");
  }
}

TEST(SettingsUpdate, AFailedWriteKeepsTheSettingsInForce) {
  testimage::TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Update([](settings::Settings& s) { s.LibraryDir = "/first"; }).Status.has_value());
  // Something that a rename cannot replace now stands where the file was.
  fs::remove(dir / "settings.json");
  // A non-empty folder at the file's name is something a rename cannot replace, so the next write
  // fails.
  fs::create_directories(dir / "settings.json" / "inside");

  auto r = store->Update([](settings::Settings& s) { s.LibraryDir = "/second"; });
  ASSERT_FALSE(r.Status.has_value());
  EXPECT_NE(r.Status.error().Message().find("rename "), std::string::npos) << r.Status.error().Message();
  // After the failed write, the store keeps "/first" both in the result and in memory, and the
  // temporary file is removed.
  EXPECT_EQ(r.Current.LibraryDir, "/first");
  EXPECT_EQ(store->Get().LibraryDir, "/first");
  EXPECT_TRUE(scratch::namesStartingWith(dir.path(), ".settings.json.tmp.").empty());
}

TEST(SettingsUpdate, ConcurrentUpdatesAndReadersSeeWholeSettings) {
  testimage::TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  constexpr int kWriters = 4, kUpdates = 25;
  std::atomic<bool> torn{false};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; w++) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kUpdates; i++) {
          // Each update sets two fields to matching values; a reader must never see them apart.
          auto tag = std::to_string(w) + "-" + std::to_string(i);
          auto r = store->Update([&](settings::Settings& s) {
            s.LibraryDir = "/lib/" + tag;
            s.BackupDir = "/bk/" + tag;
          });
          // Each writer checks that its result carries its own tag, so Current must reflect that
          // writer's own update and not another thread's.
          if (!r.Status || r.Current.LibraryDir != "/lib/" + tag) torn = true;
        }
      });
    }
    // A reader thread makes 200 reads while the writers run.
    threads.emplace_back([&](std::stop_token) {
      for (int i = 0; i < 200; i++) {
        auto s = store->Get();
        // Cutting the five characters of "/lib/" and the four of "/bk/" leaves the two tags, so
        // "/lib/2-7" and "/bk/2-7" both give "2-7". The empty defaults give two empty tails, so
        // reads made before any update also match.
        if (s.LibraryDir.substr(std::min<size_t>(5, s.LibraryDir.size())) !=
            s.BackupDir.substr(std::min<size_t>(4, s.BackupDir.size()))) {
          torn = true;
        }
      }
    });
  }
  EXPECT_FALSE(torn);
  // The decoded file must equal the settings in memory, which shows the last update to reach
  // memory was also the last written to disk.
  auto onDisk = util::Decode<settings::Settings>(Slurp(dir / "settings.json"));
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(*onDisk, store->Get()) << "the file does not hold the last update";
  EXPECT_TRUE(scratch::namesStartingWith(dir.path(), ".settings.json.tmp.").empty());
}

}  // namespace
