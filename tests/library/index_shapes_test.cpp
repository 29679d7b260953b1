// The index read in every shape a damaged or foreign file may have: nesting past the limit, each
// list at its bound and one past it, members nobody reads of any size, values of the wrong type,
// each refused saying what is wrong; and an index the program writes at every bound reads back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "image_builder.h"
#include "library/index.h"
#include "library/library.h"
#include "support/json_text.h"
#include "util/json.h"

namespace {

using testsupport::JSONListOf;
using testsupport::NestedLists;

// Every case runs once keeping plays and once dropping them, since the reader must check shapes
// alike in both modes.
constexpr library::Plays kModes[] = {library::Plays::Keep, library::Plays::Drop};

TEST(IndexShapes, NestingPastTheLimitIsRefused) {
  // The document is the first level.
  const size_t limit = util::kMaxJSONDepth;
  // Taking NestedLists(n) as n levels of lists: the object is level 1, so limit - 1 lists reach
  // exactly the limit and limit lists pass it by one. Inside a play, the object, the "vovud" list
  // and the play take three levels, hence limit - 3 and limit - 2.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"a member nobody reads, as deep as allowed", R"({"version":1,"x":)" + NestedLists(limit - 1) + "}", true},
      {"a member nobody reads, one deeper", R"({"version":1,"x":)" + NestedLists(limit) + "}", false},
      {"in a play, as deep as allowed", R"({"version":1,"vovud":[{"x":)" + NestedLists(limit - 3) + "}]}", true},
      {"in a play, one deeper", R"({"version":1,"vovud":[{"x":)" + NestedLists(limit - 2) + "}]}", false},
      {"a million levels", R"({"version":1,"x":)" + NestedLists(1'000'000) + "}", false},
      {"never closed", R"({"version":1,"x":)" + std::string(1'000'000, '['), false},
  };
  // The million-level and never-closed texts must fail on depth rather than on exhausting the
  // stack or reaching the end of input, so depth has to be counted while the text is read.
  for (const auto& c : cases) {
    for (auto mode : kModes) {
      SCOPED_TRACE(c.name);
      auto got = library::DecodeIndex(c.text, mode);
      // Cuts the printed message to 200 characters, keeping a failure's output short whatever the
      // error says.
      ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message().substr(0, 200));
      if (!c.ok) {
        // Every refusal, however far past the limit and even when unclosed, must carry this one
        // message.
        EXPECT_EQ(got.error().Message(), "JSON nested deeper than 64 levels");
      }
    }
  }
}

TEST(IndexShapes, EachBoundTakesItsMostAndRefusesOneMore) {
  struct Case {
    const char* name;
    size_t most;
    // Builds a valid index whose list under test holds n elements, so the same builder at most and
    // most + 1 pins the bound exactly; each error names the bound in its own words.
    std::function<std::string(size_t n)> text;
    std::string error;
  } cases[] = {
      {"plays", library::kMaxIndexPlays,
       [](size_t n) { return R"({"version":1,"vovud":)" + JSONListOf(n, "{}") + "}"; },
       "the library index holds more than 20000 plays"},
      {"tags of a play", library::kMaxIndexTags,
       [](size_t n) { return R"({"version":1,"vovud":[{"id":1,"tags":)" + JSONListOf(n, R"("a")") + "}]}"; },
       "the library index holds a play with more than 256 tags"},
      {"gallery pictures of a play", library::kMaxIndexGallery,
       [](size_t n) { return R"({"version":1,"vovud":[{"id":1,"gallery":)" + JSONListOf(n, R"("vovud/a/gallery/1.png")") + "}]}"; },
       "the library index holds a play with more than 128 gallery pictures"},
      {"categories", library::kMaxIndexCategories,
       [](size_t n) { return R"({"version":1,"categories":)" + JSONListOf(n, R"({"key":"games"})") + "}"; },
       "the library index holds more than 64 categories"},
      {"topics", library::kMaxIndexTopics,
       [](size_t n) { return R"({"version":1,"topics":)" + JSONListOf(n, R"({"key":"t"})") + "}"; },
       "the library index holds more than 128 topics"},
      {"play ids of a topic", library::kMaxIndexTopicIDs,
       [](size_t n) { return R"({"version":1,"topics":[{"key":"t","ids":)" + JSONListOf(n, "7") + "}]}"; },
       "the library index holds a topic with more than 20000 play ids"},
      {"recommendations", library::kMaxIndexRecommendations,
       [](size_t n) { return R"({"version":1,"recommendations":)" + JSONListOf(n, "7") + "}"; },
       "the library index holds more than 1000 recommendations"},
  };
  for (const auto& c : cases) {
    for (auto mode : kModes) {
      SCOPED_TRACE(c.name);
      auto within = library::DecodeIndex(c.text(c.most), mode);
      EXPECT_TRUE(within.has_value()) << within.error().Message();
      auto past = library::DecodeIndex(c.text(c.most + 1), mode);
      ASSERT_FALSE(past.has_value());
      // The whole message is compared, so a changed bound constant must bring a changed text with
      // it.
      EXPECT_EQ(past.error().Message(), c.error);
    }
  }
}

// Whatever a member nobody reads holds, of any size, shape or type, is walked through: it is
// neither kept nor checked, and what the program reads around it stands.
TEST(IndexShapes, MembersNobodyReadsAreWalkedThrough) {
  // Each unread part would trip a reader that looked at it: 200,000 zeros before "version", more
  // than any list bound; members named like real ones ("vovud", "tags") inside "junk"; a number
  // past 64 bits; 62 levels of nesting, just under the limit; a string id inside an unread
  // "extra"; and 1000 topic-like objects in "more", past the topic bound.
  const std::string text = R"({"zeros":)" + JSONListOf(200'000, "0") + R"(,"version":1,)" +
                           R"("junk":{"vovud":"x","tags":[null,1.5,18446744073709551616],"deep":)" + NestedLists(60) +
                           R"(},"vovud":[{"id":1,"extra":[[{"id":"x"}]],"author":{"name":"a","x":[null]}}],)" +
                           R"("topics":[{"key":"t","more":)" + JSONListOf(1000, R"({"ids":null})") + "}]}";
  for (auto mode : kModes) {
    auto got = library::DecodeIndex(text, mode);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Version, 1);
    ASSERT_EQ(got->Topics.size(), 1u);
    EXPECT_EQ(got->Topics[0].Key, "t");
    // Dropping empties Vezed, so the play and its author can be checked only when plays are kept.
    if (mode == library::Plays::Keep) {
      ASSERT_EQ(got->Vezed.size(), 1u);
      EXPECT_EQ(got->Vezed[0].ID, 1);
      EXPECT_EQ(got->Vezed[0].Author.Name, "a");
    }
  }
}

TEST(IndexShapes, AValueOfTheWrongTypeSaysWhatIsWrong) {
  // Each row holds a text and the start of its error. starts_with is used because some messages,
  // like the time parser's, go on with detail.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "the library index is an array, not an object"},
      {"null", "the library index is null, not an object"},
      {"7", "the library index is a number, not an object"},
      {R"("index")", "the library index is a string, not an object"},
      {R"({"version":"1"})", R"(member "version" is a string, which it may not be)"},
      {R"({"version":true})", R"(member "version" is a boolean, which it may not be)"},
      {R"({"version":1.0})", R"(member "version" is a number with a fraction or an exponent, which it may not be)"},
      {R"({"version":1e3})", R"(member "version" is a number with a fraction or an exponent, which it may not be)"},
      {R"({"version":9223372036854775808})", R"(member "version" is an integer out of range, which it may not be)"},
      {R"({"version":18446744073709551616})", R"(member "version" is an integer out of range, which it may not be)"},
      {R"({"version":-9223372036854775809})", R"(member "version" is an integer out of range, which it may not be)"},
      {R"({"version":1,"complete":1})", R"(member "complete" is a number, which it may not be)"},
      {R"({"version":1,"origin":{}})", R"(member "origin" is an object, which it may not be)"},
      {R"({"version":1,"syncedAt":5})", R"(member "syncedAt" is a number, which it may not be)"},
      {R"({"version":1,"syncedAt":"yesterday"})", R"(member "syncedAt": parsing time "yesterday": )"},
      {R"({"version":1,"recommendations":{"a":1}})", R"(member "recommendations" is an object, which it may not be)"},
      {R"({"version":1,"recommendations":[1,null]})", R"(an element of member "recommendations" is null, which it may not be)"},
      {R"({"version":1,"topics":[{"ids":["7"]}]})", R"(an element of member "ids" is a string, which it may not be)"},
      {R"({"version":1,"vovud":[7]})", R"(an element of member "vovud" is a number, which it may not be)"},
      {R"({"version":1,"vovud":[{"id":1},[]]})", R"(an element of member "vovud" is an array, which it may not be)"},
      {R"({"version":1,"vovud":[{"title":[]}]})", R"(member "title" is an array, which it may not be)"},
      {R"({"version":1,"vovud":[{"tags":["a",1]}]})", R"(an element of member "tags" is a number, which it may not be)"},
      {R"({"version":1,"vovud":[{"firmware":{"size":"big"}}]})", R"(member "size" is a string, which it may not be)"},
  };
  // The integer rows mark the edges. 9223372036854775808 is one past the largest int64,
  // 18446744073709551616 one past the largest uint64, and -9223372036854775809 one below the
  // smallest int64. 1.0 and 1e3 are refused even though their values are whole.
  for (const auto& c : cases) {
    for (auto mode : kModes) {
      SCOPED_TRACE(c.text);
      auto got = library::DecodeIndex(c.text, mode);
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
}

// An index whose every list but its plays is as full as its bound allows, as the program writes
// it, reads back as it was. The bound on plays is met above: 20,000 plays written out take many
// seconds under the sanitizers.
TEST(IndexShapes, AnIndexAtEveryBoundReadsBack) {
  // Origin and Complete are set so they take part in the round trip. Version is left to SaveIndex,
  // which sets it in the caller's document before writing, so the later equality can hold.
  library::Index index{.Origin = "https://community.example", .Complete = true};
  for (size_t n = 0; n < library::kMaxIndexCategories; n++) index.Categories.push_back({.Key = std::to_string(n)});
  for (size_t n = 0; n < library::kMaxIndexTopics; n++) index.Topics.push_back({.Key = std::to_string(n)});
  // Only the first topic is filled to the id bound; the bound applies per topic, so one full topic
  // covers the check.
  for (size_t n = 0; n < library::kMaxIndexTopicIDs; n++) index.Topics[0].IDs.push_back(static_cast<int64_t>(n));
  index.Recommendations.assign(library::kMaxIndexRecommendations, 7);
  // Two plays: the first carries the tag bound and the second the gallery bound.
  for (size_t n = 0; n < 2; n++) index.Vezed.push_back({.ID = static_cast<int64_t>(n), .Slug = "p" + std::to_string(n)});
  index.Vezed[0].Tags.assign(library::kMaxIndexTags, "tag");
  index.Vezed[1].Gallery.assign(library::kMaxIndexGallery, "vovud/p1/gallery/1.png");

  testimage::TempDir dir;
  library::Library lib{dir.path().string()};
  // The program writes the file itself, so what is read back is its own text at these bounds, not
  // a hand-made one.
  ASSERT_TRUE(lib.SaveIndex(index).has_value());
  for (auto mode : kModes) {
    auto back = lib.LoadIndex(mode);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    if (mode == library::Plays::Keep) {
      EXPECT_EQ(*back, index);
    } else {
      // With plays dropped only Vezed is empty; the other members, here the topics at their bound,
      // still read back.
      EXPECT_TRUE(back->Vezed.empty());
      EXPECT_EQ(back->Topics, index.Topics);
    }
  }
}

}  // namespace
