// Decoding the listing: members by key, null as zero, unknown keys ignored, wrong types
// refused, each play's own bytes kept, and the end of the first JSON value in a stream.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "syncer/site/errors.h"
#include "syncer/site/json_scan.h"
#include "syncer/site/listing.h"
#include "syncer/site/query.h"
#include "support/json_text.h"

namespace {

// Each case is fed in two chunks, cut at every offset from 0 to the text's full length. A fresh
// scanner is made for each cut. The expected end is one past the value's last byte. For example,
// the leading object closes at index 29, so its end is 30. For "123 456" the end is 3, at the
// space that ends the number.
TEST(ValueEnd, FindsTheEndWhereverTheChunksBreak) {
  struct Case {
    std::string text;
    // In the other cases this offset is measured from the start of the whole text, not from either
    // chunk.
    size_t end;  // std::string::npos: not within the text
  } cases[] = {
      {R"({"a":"}]\"{","b":[1,{"c":[]}]} trailing)", 30},
      {R"(  [1,2,"]"]x)", 11},
      {R"("just \" a string" more)", 18},
      {"123 456", 3},
      {"true,", 4},
      {R"({"open":[1,2)", std::string::npos},
      {"   ", std::string::npos},
      {"42", std::string::npos},  // a number ends only at what follows it
      {"]", 1},
  };
  for (const auto& c : cases) {
    // The cut runs up to and including size, so both an empty first chunk and an empty second
    // chunk are tried.
    for (size_t split = 0; split <= c.text.size(); split++) {
      // A new scanner is made for each cut, so state left by one cut's second chunk cannot leak
      // into the next cut.
      syncer::jsonValueEnd end;
      // feed returns an offset within the chunk it was just given, or nothing while the value is
      // still open.
      std::optional<size_t> at = end.feed(std::string_view(c.text).substr(0, split));
      if (!at) {
        // The second chunk's offset counts from that chunk's own start, so split is added. For
        // "123 456" cut at 2, "12" yields nothing, then "3 456" yields 1, and 2 + 1 gives 3.
        if (auto rest = end.feed(std::string_view(c.text).substr(split))) at = split + *rest;
      }
      // An unfinished value must stay unfinished at every cut. This includes "42", whose digits
      // run to the text's end with nothing after them.
      if (c.end == std::string::npos) {
        EXPECT_FALSE(at.has_value()) << c.text << " split " << split;
      } else {
        ASSERT_TRUE(at.has_value()) << c.text << " split " << split;
        EXPECT_EQ(*at, c.end) << c.text << " split " << split;
      }
    }
  }
}

TEST(ArrayMembers, ElementBytesAsWritten) {
  // Only the top-level member named vovud counts. The escaped key x\"vovud, the string that merely
  // contains vovud, and the nested "after":{"vovud":[7]} must all be passed over.
  std::string text = R"( { "x\"vovud" : [9], "pre":"[{\"vovud\":[0]}]",)"
                     R"( "vovud" : [ {"id":1, "t":"a]b}"} ,
   { "id" : 2 } ,"s\\",3.5e1 ,null,[ [] ]] , "after":{"vovud":[7]} })";
  // Elements come back with the spaces around them dropped and the spaces inside kept, as in "{
  // "id" : 2 }" and "[ [] ]".
  auto got = syncer::arrayMemberElements(text, "vovud");
  ASSERT_TRUE(got.has_value());
  // A "]" or "}" inside a string, as in "a]b}", must not end the array early.
  std::vector<std::string_view> want = {R"({"id":1, "t":"a]b}"})", R"({ "id" : 2 })", R"("s\\")", "3.5e1", "null",
                                        "[ [] ]"};
  EXPECT_EQ(*got, want);

  // The last of equal keys, as the parser keeps it; an escaped key is the same key.
  auto last = syncer::arrayMemberElements(R"({"vovud":[1],"vov\u0075d":[2, 3]})", "vovud");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (std::vector<std::string_view>{"2", "3"}));

  // A null member and an absent member both give no value. An empty array gives an empty list, so
  // a caller can tell the cases apart.
  EXPECT_FALSE(syncer::arrayMemberElements(R"({"vovud":null})", "vovud").has_value());
  EXPECT_FALSE(syncer::arrayMemberElements(R"({"other":[1]})", "vovud").has_value());
  EXPECT_TRUE(syncer::arrayMemberElements(R"({"vovud":[ ]})", "vovud")->empty());
}

TEST(ListResponse, EveryMemberByKey) {
  // The play carries every known member, plus an unknown one and an extra "x" in authorProfile.
  // Both extras must be ignored, not refused.
  std::string play = R"({"id":7,"slug":"neon-7","source":"community","revisionId":702,)"
                     R"("title":{"zh":"霓虹","en":"Neon"},"description":{"zh":"d","en":"D"},)"
                     R"("instructions":{"zh":"i","en":"I"},"changelog":{"zh":"c","en":"C"},)"
                     R"("categoryKey":"games","category":"Games","tags":["a","must-play"],)"
                     R"("mustPlay":true,"multiDevice":true,"childFriendly":true,"isOfficial":true,)"
                     R"("author":"Ada","authorProfile":{"name":"Ada L","isOfficial":true,"avatarUrl":"/a/Ada.png","x":1},)"
                     R"("image":"/c.png","thumbnail":"/t.jpg","images":["","/g1.webp"],)"
                     R"("publishedAt":"2024-01-01T00:00:00Z","updatedAt":"2024-02-01T00:00:00Z",)"
                     R"("downloads":9000000000,"hearts":2,"favorites":3,"views":4,"commentCount":5,)"
                     R"("downloadUrl":"/d","firmware":{"available":true,"size":4096,"sha256":"AB","url":"/f.bin",)"
                     R"("format":"esp-merged-0x0"},"unknown":{"deep":[1,2]}})";
  std::string text = R"({"ok":true,"pagination":{"total":120,"hasMore":true},"vovud":[)" + play +
                     R"(],"categoryCounts":{"games":3},"discoveryTags":[{"key":"must-play","name":{"zh":"必玩","en":"Must"},"enabled":true}],)"
                     R"("discoveryTabs":[{"key":"entry:x","name":{"zh":"x","en":"X"},"enabled":true,"visible":false}],)"
                     R"("taxonomyVersion":"2025.1","bootstrap":{"recommendations":[{"id":7},{"id":9}]}})";
  auto r = syncer::decodeListResponse(text);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Pagination.Total, 120);
  EXPECT_TRUE(r->Pagination.HasMore);
  ASSERT_EQ(r->DiscoveryTags.size(), 1u);
  EXPECT_EQ(r->DiscoveryTags[0].Key, "must-play");
  EXPECT_EQ(r->DiscoveryTags[0].Name.Zh, "必玩");
  EXPECT_TRUE(r->DiscoveryTags[0].Enabled);
  ASSERT_EQ(r->DiscoveryTabs.size(), 1u);
  EXPECT_EQ(r->DiscoveryTabs[0].Name.En, "X");
  EXPECT_FALSE(r->DiscoveryTabs[0].Visible);
  EXPECT_EQ(r->Taxonomy, "2025.1");
  ASSERT_TRUE(r->Bootstrap.has_value());
  ASSERT_EQ(r->Bootstrap->Recommendations.size(), 2u);
  EXPECT_EQ(r->Bootstrap->Recommendations[1].ID, 9);

  ASSERT_EQ(r->Vezed.size(), 1u);
  const auto& p = r->Vezed[0];
  // raw is the play's text byte for byte, from its opening brace to its closing brace, taken from
  // inside the page.
  EXPECT_EQ(p.raw, play);
  EXPECT_EQ(p.ID, 7);
  EXPECT_EQ(p.Slug, "neon-7");
  EXPECT_EQ(p.Source, "community");
  EXPECT_EQ(p.RevisionID, 702);
  EXPECT_EQ(p.Title, (library::Text{"霓虹", "Neon"}));
  EXPECT_EQ(p.Description.En, "D");
  EXPECT_EQ(p.Instructions.Zh, "i");
  EXPECT_EQ(p.Changelog.En, "C");
  EXPECT_EQ(p.CategoryKey, "games");
  EXPECT_EQ(p.Category, "Games");
  EXPECT_EQ(p.Tags, (std::vector<std::string>{"a", "must-play"}));
  EXPECT_TRUE(p.MustPlay && p.MultiDevice && p.ChildFriendly && p.IsOfficial);
  EXPECT_EQ(p.Author, "Ada");
  ASSERT_TRUE(p.AuthorProfile.has_value());
  EXPECT_EQ(p.AuthorProfile->Name, "Ada L");
  EXPECT_TRUE(p.AuthorProfile->IsOfficial);
  EXPECT_EQ(p.AuthorProfile->AvatarURL, "/a/Ada.png");
  EXPECT_EQ(p.Image, "/c.png");
  EXPECT_EQ(p.Thumbnail, "/t.jpg");
  // An empty gallery entry is kept in its place, not dropped.
  EXPECT_EQ(p.Images, (std::vector<std::string>{"", "/g1.webp"}));
  EXPECT_EQ(p.PublishedAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(p.UpdatedAt, std::optional<std::string>("2024-02-01T00:00:00Z"));
  // 9000000000 is past 32 bits, so Downloads must hold at least 64.
  EXPECT_EQ(p.Downloads, 9000000000);
  // The four counters 2 + 3 + 4 + 5 are checked together as 14.
  EXPECT_EQ(p.Hearts + p.Favorites + p.Views + p.CommentCount, 14);
  EXPECT_EQ(p.DownloadURL, "/d");
  ASSERT_TRUE(p.Firmware.has_value());
  EXPECT_TRUE(p.Firmware->Available);
  EXPECT_EQ(p.Firmware->Size, 4096);
  EXPECT_EQ(p.Firmware->SHA256, "AB");
  EXPECT_EQ(p.Firmware->URL, "/f.bin");
  EXPECT_EQ(p.Firmware->Format, "esp-merged-0x0");
}

TEST(ListResponse, NullAndAbsentAreZero) {
  // Null and absence read as zero values alike. "ok":null becomes false, and a null bootstrap or
  // pagination does not fail the page.
  auto r = syncer::decodeListResponse(
      R"({"ok":null,"vovud":[{"id":1,"tags":null,"authorProfile":null,"updatedAt":null,"firmware":null,"title":null},)"
      R"({"id":2}],"bootstrap":null,"pagination":null})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->OK);
  EXPECT_FALSE(r->Bootstrap.has_value());
  ASSERT_EQ(r->Vezed.size(), 2u);
  for (const auto& p : r->Vezed) {
    EXPECT_TRUE(p.Tags.empty());
    EXPECT_FALSE(p.AuthorProfile.has_value());
    EXPECT_FALSE(p.UpdatedAt.has_value());
    EXPECT_FALSE(p.Firmware.has_value());
    EXPECT_EQ(p.Title, library::Text{});
  }
  // A play's raw text keeps only its own bytes, here the second element's.
  EXPECT_EQ(r->Vezed[1].raw, R"({"id":2})");
}

TEST(ListResponse, OnePlayThatDoesNotDecodeFailsThePage) {
  // Each text breaks exactly one rule: a string id, a string size, an integer for a flag, or a
  // string for a list. Others put a number where a play goes, or an object where the list goes.
  // Others hold a fraction, an id of 2^63 just past the signed 64-bit range, a null tag or a null
  // play, or a string title. The last three are text after the value, an unclosed document, and an
  // array at the top.
  const char* bad[] = {
      R"({"ok":true,"vovud":[{"id":1},{"id":"2"}]})",
      R"({"ok":true,"vovud":[{"id":1,"firmware":{"size":"big"}}]})",
      R"({"ok":true,"vovud":[{"id":1,"mustPlay":1}]})",
      R"({"ok":true,"vovud":[{"id":1,"tags":"x"}]})",
      R"({"ok":true,"vovud":[7]})",
      R"({"ok":true,"vovud":{"id":1}})",
      R"({"ok":"yes"})",
      R"({"ok":true,"vovud":[{"id":1.5}]})",
      R"({"ok":true,"vovud":[{"id":9223372036854775808}]})",
      R"({"ok":true,"vovud":[{"id":1,"tags":[null]}]})",
      R"({"ok":true,"vovud":[{"id":1,"title":"t"}]})",
      R"({"ok":true,"vovud":[null]})",
      R"({"ok":true,"vovud":[{"id":1}]} trailing)",
      R"({"ok":true,"vovud":[{"id":1})",
      R"([])",
  };
  // A single bad play anywhere on the page means no page at all.
  for (const char* text : bad) EXPECT_FALSE(syncer::decodeListResponse(text).has_value()) << text;
}

// What is wrong is named: the answer's own shape, the member or the element of a list, and an
// integer past 64 bits whichever way it is past.
TEST(ListResponse, AWrongShapeSaysWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "the answer is an array, not an object"},
      {"null", "the answer is null, not an object"},
      {"7", "the answer is a number, not an object"},
      {R"("ok")", "the answer is a string, not an object"},
      {R"({"ok":"yes"})", R"(member "ok" is a string, which it may not be)"},
      {R"({"ok":true,"vovud":[{"id":9223372036854775808}]})", R"(member "id" is an integer out of range, which it may not be)"},
      {R"({"ok":true,"vovud":[{"id":18446744073709551616}]})", R"(member "id" is an integer out of range, which it may not be)"},
      {R"({"ok":true,"vovud":[{"id":-9223372036854775809}]})", R"(member "id" is an integer out of range, which it may not be)"},
      {R"({"ok":true,"pagination":{"total":1e3}})", R"(member "total" is a number with a fraction or an exponent, which it may not be)"},
      {R"({"ok":true,"vovud":[{"id":1.5}]})", R"(member "id" is a number with a fraction or an exponent, which it may not be)"},
      {R"({"ok":true,"vovud":[{"id":1},7]})", R"(an element of member "vovud" is a number, which it may not be)"},
      {R"({"ok":true,"vovud":[{"id":1,"tags":["a",null]}]})", R"(an element of member "tags" is null, which it may not be)"},
      {R"({"ok":true,"vovud":[{"id":1,"title":"t"}]})", R"(member "title" is a string, which it may not be)"},
  };
  for (const auto& c : cases) {
    auto r = syncer::decodeListResponse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  // A stored play is decoded on its own, so its message names "the play" rather than "the answer".
  auto stored = syncer::decodeRemotePlay("[1]");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().Message(), "the play is an array, not an object");
}

using testsupport::JSONListOf;

// For each bound, a list of exactly the bound is accepted and one more is refused. The refusal is
// marked ErrListingTooLarge and its message names the number. The messages show the bounds as 256,
// 128, 10000, 64, 64 and 1000.
TEST(ListResponse, EachBoundTakesItsMostAndRefusesOneMore) {
  struct Case {
    const char* name;
    size_t most;
    std::function<std::string(size_t n)> answer;
    std::string error;
  } cases[] = {
      {"tags of a play", syncer::kMaxPlayTags,
       [](size_t n) { return R"({"ok":true,"vovud":[{"id":1,"tags":)" + JSONListOf(n, R"("a")") + "}]}"; },
       "the community site listed a play with more than 256 tags"},
      {"gallery pictures of a play", syncer::kMaxPlayImages,
       [](size_t n) { return R"({"ok":true,"vovud":[{"id":1,"images":)" + JSONListOf(n, R"("/g.png")") + "}]}"; },
       "the community site listed a play with more than 128 gallery pictures"},
      {"plays of a page", syncer::kMaxPagePlays,
       [](size_t n) { return R"({"ok":true,"vovud":)" + JSONListOf(n, R"({"id":1})") + "}"; },
       "the community site listed a page of more than 10000 plays"},
      {"discovery tags", syncer::kMaxDiscoveryEntries,
       [](size_t n) { return R"({"ok":true,"discoveryTags":)" + JSONListOf(n, R"({"key":"must-play","enabled":true})") + "}"; },
       "the community site listed more than 64 discovery tags"},
      {"discovery tabs", syncer::kMaxDiscoveryEntries,
       [](size_t n) { return R"({"ok":true,"discoveryTabs":)" + JSONListOf(n, R"({"key":"entry:x","enabled":true})") + "}"; },
       "the community site listed more than 64 discovery tabs"},
      {"recommendations", syncer::kMaxRecommendations,
       [](size_t n) { return R"({"ok":true,"bootstrap":{"recommendations":)" + JSONListOf(n, R"({"id":7})") + "}}"; },
       "the community site listed more than 1000 recommendations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // within.error() is only reached in the message when the decode fails, so it never reads an
    // error from a success.
    auto within = syncer::decodeListResponse(c.answer(c.most));
    EXPECT_TRUE(within.has_value()) << within.error().Message();
    auto past = syncer::decodeListResponse(c.answer(c.most + 1));
    ASSERT_FALSE(past.has_value());
    EXPECT_TRUE(past.error().Is(syncer::ErrListingTooLarge)) << past.error().Message();
    EXPECT_EQ(past.error().Message(), c.error);
  }
  // A stored play is held to the same bounds.
  auto stored = syncer::decodeRemotePlay(R"({"id":1,"tags":)" + JSONListOf(syncer::kMaxPlayTags + 1, R"("a")") + "}");
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().Is(syncer::ErrListingTooLarge));
}

// A topic's list reads the ids alone and the bootstrap answer no play at all: what they do not
// read is neither kept nor held to a bound, nor need it decode.
TEST(ListResponse, WhatIsNotReadIsNeitherBoundNorChecked) {
  // This play would fail a full decode twice, once for a numeric slug and once for one tag past
  // the bound.
  const std::string fat = R"({"id":3,"slug":5,"tags":)" + JSONListOf(syncer::kMaxPlayTags + 1, R"("a")") + "}";
  // With PlayMembers::IDs only each id is read. The bad play passes, its Tags stay empty, and no
  // raw text is kept for it.
  auto ids = syncer::decodeListResponse(R"({"ok":true,"vovud":[)" + fat + R"(,{"id":4}]})", syncer::PlayMembers::IDs);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->Vezed.size(), 2u);
  EXPECT_EQ(ids->Vezed[0].ID, 3);
  EXPECT_TRUE(ids->Vezed[0].Tags.empty());
  EXPECT_TRUE(ids->Vezed[0].raw.empty());
  // substr(1) drops the opening bracket of the generated list, so it goes on after the fat play.
  // The page thus holds kMaxPagePlays + 1 plays, one past the bound, and with None it is still
  // accepted. The answer also has no "ok" member.
  auto boot = syncer::decodeListResponse(R"({"vovud":[)" + fat + "," + JSONListOf(syncer::kMaxPagePlays, R"({"id":1})").substr(1) +
                                             R"(,"bootstrap":{"recommendations":[{"id":9}]}})",
                                         syncer::PlayMembers::None);
  ASSERT_TRUE(boot.has_value()) << boot.error().Message();
  EXPECT_TRUE(boot->Vezed.empty());
  ASSERT_TRUE(boot->Bootstrap.has_value());
  EXPECT_EQ(boot->Bootstrap->Recommendations.size(), 1u);
  // Members nobody reads, of any size and shape, cost nothing and fail nothing.
  auto junk = syncer::decodeListResponse(R"({"junk":)" + JSONListOf(100000, "0") +
                                         R"(,"ok":true,"categoryCounts":{"x":"y"},"vovud":[{"id":1,"extra":[[{}]]}]})");
  ASSERT_TRUE(junk.has_value()) << junk.error().Message();
  EXPECT_EQ(junk->Vezed.at(0).raw, R"({"id":1,"extra":[[{}]]})");
}

// Of equal keys the last stands, as a parser's tree keeps it, also for a play's own text.
TEST(ListResponse, OfEqualKeysTheLastStands) {
  // The second vovud list replaces the first. Within the play, the null tags replace ["a"], and
  // the second title object replaces the first whole rather than merging into it, which leaves Zh
  // empty.
  auto r = syncer::decodeListResponse(
      R"({"ok":true,"vovud":[{"id":1}],"vovud":[{"id":2,"tags":["a"],"tags":null,"title":{"zh":"z"},"title":{"en":"e"}}]})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Vezed.size(), 1u);
  EXPECT_EQ(r->Vezed[0].ID, 2);
  EXPECT_TRUE(r->Vezed[0].Tags.empty());
  EXPECT_EQ(r->Vezed[0].Title, (library::Text{"", "e"}));
  // raw is not rewritten: both copies of each repeated key stay in it as written.
  EXPECT_EQ(r->Vezed[0].raw, R"({"id":2,"tags":["a"],"tags":null,"title":{"zh":"z"},"title":{"en":"e"}})");
}

TEST(RemotePlay, DecodesAStoredText) {
  // A stored play's text keeps its newlines and indentation in raw, not a compacted form.
  std::string text = "{\n  \"id\": 5,\n  \"slug\": \"x-5\"\n}";
  auto p = syncer::decodeRemotePlay(text);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ID, 5);
  EXPECT_EQ(p->raw, text);
  // A stored play of null is refused, unlike a null member inside a play.
  EXPECT_FALSE(syncer::decodeRemotePlay("null").has_value());
}

TEST(Query, FormEncodedInKeyOrder) {
  // An empty set of parameters encodes to nothing at all, with no separator.
  EXPECT_EQ(syncer::encodeQuery({}), "");
  // Keys come out sorted ascending, whatever order they were given in.
  EXPECT_EQ(syncer::encodeQuery({{"offset", {"100"}}, {"limit", {"50"}}}), "limit=50&offset=100");
  EXPECT_EQ(syncer::encodeQuery({{"tag", {"entry:games"}}, {"limit", {"50"}}, {"offset", {"0"}}}),
            "limit=50&offset=0&tag=entry%3Agames");
  // The values of a repeated key keep their given order. A space becomes "+" and &, = and / are
  // percent-escaped. é is escaped as its two UTF-8 bytes, while ~ . _ - are left as they are.
  EXPECT_EQ(syncer::encodeQuery({{"q", {"a b&c=d/é~._-"}}, {"k", {"1", "2"}}}), "k=1&k=2&q=a+b%26c%3Dd%2F%C3%A9~._-");
}

}  // namespace
