// The index document against a golden file, and the reading and writing rules of its members.
#include "library/index.h"

#include <gtest/gtest.h>

#include "image_builder.h"
#include "library/library.h"
#include "scratch.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using scratch::Slurp;

// OVELIO_LIBRARY_TESTDATA is a macro set outside this file. The golden text is checked in both
// directions below: saved to it and loaded from it.
const fs::path kGolden = fs::path(OVELIO_LIBRARY_TESTDATA) / "index.json";

// The document that testdata/index.json holds.
library::Index goldenIndex() {
  // Every member of a play is set so the golden file covers each one. The English texts carry "<",
  // ">" and "&" to fix their escaping. Views is 2^53 + 1, which a double cannot hold, so it must
  // be read and written as an integer.
  library::Play full{
      .ID = 42,
      .Slug = "tetris-2",
      .Source = "upload",
      .RevisionID = 9001,
      .Title = {"俄罗斯方块", "Blocks <2>"},
      .Description = {"经典", "Classic & quick"},
      .Instructions = {"", "Press A"},
      .Changelog = {"修复", "Fixes"},
      .Category = "games",
      .Tags = {"puzzle", "classic"},
      .MustPlay = true,
      .ChildFriendly = true,
      .Official = true,
      .Author = {.Name = "Tallowick", .Avatar = "avatars/tallowick.png", .Official = true},
      .PublishedAt = "2026-01-02T03:04:05Z",
      .UpdatedAt = "2026-11-30T10:00:00+08:00",
      .Downloads = 12345,
      .Hearts = 678,
      .Favorites = 90,
      .Comments = 12,
      .Views = 9007199254740993,
      .Cover = "vovud/tetris-2/cover.webp",
      .Thumb = "vovud/tetris-2/thumb.jpg",
      .Gallery = {"vovud/tetris-2/gallery/1.png", "vovud/tetris-2/gallery/2.png"},
      .Firmware = {.Size = 1048576,
                   .SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                   .Format = "esp-merged-0x0"},
      .Ready = true,
      .Downloadable = true,
  };
  // A removed play with few members set, so the golden file also shows which empty members are
  // left out.
  library::Play removed{.ID = 7, .Slug = "old.play", .Title = {"旧", "Old"}, .Removed = true};
  // SyncedAt carries half a second so the file fixes how fractions are written. Topic "new" has an
  // empty name and no ids.
  return library::Index{
      .Version = 1,
      .Origin = "https://community.example",
      .SyncedAt = util::Time(util::Time::Clock::time_point(
          duration_cast<util::Time::Clock::duration>(seconds(1797084308) + milliseconds(500)))),
      .Complete = true,
      .Taxonomy = "2026-11",
      .Categories = {{"games", "🎮", {"游戏", "Games"}, 1}, {"tools", "🔧", {"工具", "Tools"}, 0}},
      .Topics = {{"featured", "featured", {"精选", "Featured"}, {42, 7}}, {"new", "new-2026", {}, {}}},
      .Recommendations = {42},
      .Vezed = {full, removed},
  };
}

TEST(IndexDocument, SavedByteForByteAsTheGoldenFile) {
  testimage::TempDir dir;
  library::Library lib{dir.path().string()};
  auto index = goldenIndex();
  // Version 0 shows that SaveIndex writes the current version whatever the document holds, and
  // stores it back in the caller's copy.
  index.Version = 0;
  ASSERT_TRUE(lib.SaveIndex(index).has_value());
  EXPECT_EQ(index.Version, 1) << "the caller's document keeps the version it was saved with";
  EXPECT_EQ(Slurp(dir / "index.json"), Slurp(kGolden));
  EXPECT_EQ(fs::status(dir / "index.json").permissions(), fs::perms(0600));
}

TEST(IndexDocument, GoldenFileLoadsIntoTheSameDocument) {
  testimage::TempDir dir;
  fs::copy_file(kGolden, dir / "index.json");
  library::Library lib{dir.path().string()};
  auto loaded = lib.LoadIndex();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  // Loading must give exactly the document that saving wrote, so the two tests together pin both
  // directions against one file.
  EXPECT_EQ(*loaded, goldenIndex());
}

TEST(IndexDocument, EncodedPlayByPlayAsTheWholeDocumentDumps) {
  // Encoding play by play must match dumping the whole tree at each indent, both compact and
  // indented.
  for (int indent : {-1, 0, 2, 4}) {
    SCOPED_TRACE(indent);
    auto index = goldenIndex();
    index.Version = 1;
    // A play whose texts hold newlines and markup checks escaping in the play-by-play path.
    index.Vezed.push_back(library::Play{.ID = 8, .Slug = "lines", .Description = {"一\n二", "one\ntwo <&>"}});
    EXPECT_EQ(library::EncodeIndex(index, indent), util::Dump(nlohmann::ordered_json(index), indent));
    // Then, with no plays and no taxonomy, the empty list and the left-out member must come out as
    // the tree dump writes them.
    index.Vezed.clear();
    index.Taxonomy.clear();
    EXPECT_EQ(library::EncodeIndex(index, indent), util::Dump(nlohmann::ordered_json(index), indent));
  }
}

// The plays are checked alike whether they are kept or dropped.
TEST(IndexDocument, PlaysDroppedAreCheckedAsKeptOnes) {
  // Each text is decoded keeping and dropping plays. Both must agree on success, since a dropped
  // play is still type-checked.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {util::Dump(nlohmann::ordered_json(goldenIndex())), true},
      {R"({"version":1,"vovud":null})", true},
      {R"({"version":1,"vovud":[{"slug":"a","id":1},{"slug":"b","tags":null}],"topics":[{"key":"k"}]})", true},
      {R"({"version":1,"categories":[{"id":"x"}],"vovud":[]})", true},
      {R"({"version":1,"vovud":[{"slug":"a","id":"one"}]})", false},
      {R"({"version":1,"vovud":[{"slug":"a"},null]})", false},
      {R"({"version":1,"vovud":{"a":{"slug":"a"}}})", false},
      {R"({"version":1,"vovud":[{"slug":"a"})", false},
  };
  for (const auto& c : cases) {
    auto kept = library::DecodeIndex(c.text);
    auto dropped = library::DecodeIndex(c.text, library::Plays::Drop);
    ASSERT_EQ(kept.has_value(), c.ok) << c.text;
    ASSERT_EQ(dropped.has_value(), c.ok) << c.text << ": the plays are checked all the same";
    // With kept's plays cleared the two documents must be equal: dropping touches nothing but
    // Vezed.
    if (c.ok) {
      EXPECT_TRUE(dropped->Vezed.empty()) << c.text;
      kept->Vezed.clear();
      EXPECT_EQ(*dropped, *kept) << c.text;
    }
  }
  // The golden document, dumped and decoded again, comes back equal.
  auto golden = library::DecodeIndex(cases[0].text);
  ASSERT_TRUE(golden.has_value());
  EXPECT_EQ(*golden, goldenIndex());
}

// Which optional keys a written member carries.
bool has(const nlohmann::ordered_json& j, const char* key) { return j.contains(key); }

// An empty index writes every top-level list as [] and the zero time, and leaves Taxonomy out. A
// default play leaves out updatedAt, cover, thumb and removed, while its lists stay [] and its
// author, firmware and texts keep their members.
TEST(IndexDocument, EmptyOptionalMembersAreLeftOutListsNeverNull) {
  library::Index empty;
  nlohmann::ordered_json j = empty;
  EXPECT_EQ(util::Dump(j),
            R"({"version":0,"origin":"","syncedAt":"0001-01-01T00:00:00Z","complete":false,)"
            R"("categories":[],"topics":[],"recommendations":[],"vovud":[]})");

  nlohmann::ordered_json play = library::Play{};
  for (const char* left : {"updatedAt", "cover", "thumb", "removed"}) EXPECT_FALSE(has(play, left)) << left;
  EXPECT_EQ(util::Dump(play["tags"]), "[]");
  EXPECT_EQ(util::Dump(play["gallery"]), "[]");
  EXPECT_EQ(util::Dump(play["author"]), R"({"name":""})");
  EXPECT_EQ(util::Dump(play["firmware"]), R"({"size":0,"sha256":"","format":""})");
  EXPECT_EQ(util::Dump(play["title"]), R"({"zh":"","en":""})");

  nlohmann::ordered_json topic = library::Topic{};
  EXPECT_EQ(util::Dump(topic), R"({"key":"","tag":"","name":{"zh":"","en":""},"ids":[]})");
}

// Reading tolerates null for any list, unknown and missing keys, and a time with an offset. It
// refuses a wrong type, a malformed time and broken JSON.
TEST(IndexDocument, ReadsLeniently) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"null lists", R"({"version":1,"categories":null,"topics":null,"recommendations":null,"vovud":null})", true},
      {"null inner lists", R"({"version":1,"topics":[{"key":"t","ids":null}],"vovud":[{"id":1,"tags":null,"gallery":null}]})", true},
      {"unknown keys", R"({"version":1,"future":{"x":[1]},"vovud":[{"id":1,"extra":true,"author":{"name":"a","x":1}}]})", true},
      {"missing keys", R"({"version":1})", true},
      {"a time with an offset", R"({"version":1,"syncedAt":"2026-12-12T22:05:08+08:00"})", true},
      {"text as an integer", R"({"version":1,"vovud":[{"id":"42"}]})", false},
      {"a list as an object", R"({"version":1,"recommendations":{"a":1}})", false},
      {"a time that is not RFC 3339", R"({"version":1,"syncedAt":"yesterday"})", false},
      {"not JSON", R"({"version":1,)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = library::DecodeIndex(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
  }
  auto got = library::DecodeIndex(
      R"({"version":1,"syncedAt":"2026-12-12T22:05:08+08:00","topics":[{"key":"t","ids":null}],)"
      R"("vovud":[{"id":5,"slug":"p","tags":null,"author":{"name":"a","x":1},"firmware":{"size":8589934592}}]})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The offset is applied: 22:05:08 at +08:00 is 14:05:08 in UTC.
  EXPECT_EQ(util::FormatRFC3339UTC(got->SyncedAt), "2026-12-12T14:05:08Z");
  ASSERT_EQ(got->Topics.size(), 1u);
  EXPECT_TRUE(got->Topics[0].IDs.empty());
  ASSERT_EQ(got->Vezed.size(), 1u);
  EXPECT_EQ(got->Vezed[0].ID, 5);
  EXPECT_TRUE(got->Vezed[0].Tags.empty());
  EXPECT_EQ(got->Vezed[0].Author.Name, "a");
  // 8589934592 is 2^33, so a firmware size beyond 32 bits must come back whole.
  EXPECT_EQ(got->Vezed[0].Firmware.Size, int64_t{8589934592});
  EXPECT_TRUE(got->Categories.empty());

  // Of equal keys the last stands, as a parser's tree keeps it.
  auto twice = library::DecodeIndex(
      R"({"version":1,"origin":"a","origin":null,"vovud":[{"id":1}],)"
      R"("vovud":[{"id":2,"tags":["a"],"tags":null,"title":{"zh":"z"},"title":{"en":"e"}}]})");
  ASSERT_TRUE(twice.has_value()) << twice.error().Message();
  EXPECT_EQ(twice->Origin, "");
  ASSERT_EQ(twice->Vezed.size(), 1u);
  EXPECT_EQ(twice->Vezed[0].ID, 2);
  EXPECT_TRUE(twice->Vezed[0].Tags.empty());
  EXPECT_EQ(twice->Vezed[0].Title, (library::Text{"", "e"}));
}

}  // namespace
