// Decoding the listing: members by key, null as zero, unknown keys ignored, wrong types
// refused, each play's own bytes kept, and the end of the first JSON value in a stream.
#include <gtest/gtest.h>

#include "syncer/site/json_scan.h"
#include "syncer/site/listing.h"
#include "syncer/site/query.h"

namespace {

TEST(ValueEnd, FindsTheEndWhereverTheChunksBreak) {
  struct Case {
    std::string text;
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
    for (size_t split = 0; split <= c.text.size(); split++) {
      syncer::jsonValueEnd end;
      std::optional<size_t> at = end.feed(std::string_view(c.text).substr(0, split));
      if (!at) {
        if (auto rest = end.feed(std::string_view(c.text).substr(split))) at = split + *rest;
      }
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
  std::string text = R"( { "x\"vovud" : [9], "pre":"[{\"vovud\":[0]}]",)"
                     R"( "vovud" : [ {"id":1, "t":"a]b}"} ,
   { "id" : 2 } ,"s\\",3.5e1 ,null,[ [] ]] , "after":{"vovud":[7]} })";
  auto got = syncer::arrayMemberElements(text, "vovud");
  ASSERT_TRUE(got.has_value());
  std::vector<std::string_view> want = {R"({"id":1, "t":"a]b}"})", R"({ "id" : 2 })", R"("s\\")", "3.5e1", "null",
                                        "[ [] ]"};
  EXPECT_EQ(*got, want);

  // The last of equal keys, as the parser keeps it; an escaped key is the same key.
  auto last = syncer::arrayMemberElements(R"({"vovud":[1],"vov\u0075d":[2, 3]})", "vovud");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (std::vector<std::string_view>{"2", "3"}));

  EXPECT_FALSE(syncer::arrayMemberElements(R"({"vovud":null})", "vovud").has_value());
  EXPECT_FALSE(syncer::arrayMemberElements(R"({"other":[1]})", "vovud").has_value());
  EXPECT_TRUE(syncer::arrayMemberElements(R"({"vovud":[ ]})", "vovud")->empty());
}

TEST(ListResponse, EveryMemberByKey) {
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
  EXPECT_EQ(r->CategoryCounts.at("games"), 3);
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
  EXPECT_EQ(p.Images, (std::vector<std::string>{"", "/g1.webp"}));
  EXPECT_EQ(p.PublishedAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(p.UpdatedAt, std::optional<std::string>("2024-02-01T00:00:00Z"));
  EXPECT_EQ(p.Downloads, 9000000000);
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
  EXPECT_EQ(r->Vezed[1].raw, R"({"id":2})");
}

TEST(ListResponse, OnePlayThatDoesNotDecodeFailsThePage) {
  const char* bad[] = {
      R"({"ok":true,"vovud":[{"id":1},{"id":"2"}]})",
      R"({"ok":true,"vovud":[{"id":1,"firmware":{"size":"big"}}]})",
      R"({"ok":true,"vovud":[{"id":1,"mustPlay":1}]})",
      R"({"ok":true,"vovud":[{"id":1,"tags":"x"}]})",
      R"({"ok":true,"vovud":[7]})",
      R"({"ok":true,"vovud":{"id":1}})",
      R"({"ok":"yes"})",
      R"([])",
  };
  for (const char* text : bad) EXPECT_FALSE(syncer::decodeListResponse(text).has_value()) << text;
}

TEST(RemotePlay, DecodesAStoredText) {
  std::string text = "{\n  \"id\": 5,\n  \"slug\": \"x-5\"\n}";
  auto p = syncer::decodeRemotePlay(text);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ID, 5);
  EXPECT_EQ(p->raw, text);
  EXPECT_FALSE(syncer::decodeRemotePlay("null").has_value());
}

TEST(Query, FormEncodedInKeyOrder) {
  EXPECT_EQ(syncer::encodeQuery({}), "");
  EXPECT_EQ(syncer::encodeQuery({{"offset", {"100"}}, {"limit", {"50"}}}), "limit=50&offset=100");
  EXPECT_EQ(syncer::encodeQuery({{"tag", {"entry:games"}}, {"limit", {"50"}}, {"offset", {"0"}}}),
            "limit=50&offset=0&tag=entry%3Agames");
  EXPECT_EQ(syncer::encodeQuery({{"q", {"a b&c=d/é~._-"}}, {"k", {"1", "2"}}}), "k=1&k=2&q=a+b%26c%3Dd%2F%C3%A9~._-");
}

}  // namespace
