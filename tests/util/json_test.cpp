#include "util/json.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Json, RecordsKeepDeclarationOrderTablesSortKeys) {
  nlohmann::ordered_json rec;
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(util::Dump(rec), R"({"zeta":1,"alpha":2})");
  nlohmann::json table;
  table["b"] = 1;
  table["B"] = 2;
  table["a"] = 3;
  EXPECT_EQ(util::Dump(table), R"({"B":2,"a":3,"b":1})");
}

TEST(Json, EscapesMarkupAndLineSeparators) {
  nlohmann::json j = {{"k<>", "a<b>&c\xe2\x80\xa8"}};
  EXPECT_EQ(util::Dump(j), R"({"k\u003c\u003e":"a\u003cb\u003e\u0026c\u2028"})");
}

TEST(Json, InvalidUtf8NeverThrows) {
  nlohmann::json j = std::string("ok\xff\xfe");
  std::string out;
  ASSERT_NO_THROW(out = util::Dump(j));
  EXPECT_EQ(out, "\"ok\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(Json, IndentedForm) {
  nlohmann::ordered_json rec;
  rec["a"] = 1;
  EXPECT_EQ(util::Dump(rec, 2), "{\n  \"a\": 1\n}");
}

struct Pair {
  std::string name;
  std::vector<std::string> tags;
  int64_t count = 0;
};

void from_json(const nlohmann::json& j, Pair& p) {
  util::Member(j, "name", p.name);
  util::Member(j, "tags", p.tags);
  util::Member(j, "count", p.count);
}

TEST(Json, DecodeLikeTheDocumentsRead) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    size_t tags;
  } cases[] = {
      {R"({"name":"a","tags":["x","y"],"other":{"deep":1}})", true, "a", 2},
      {R"({"name":null,"tags":null})", true, "", 0},
      {R"({})", true, "", 0},
      {R"({"name":5})", false, "", 0},
      {R"({"tags":"x"})", false, "", 0},
      {R"({"name":"a")", false, "", 0},
      {"[1]", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = util::Decode<Pair>(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(got.error().Message().empty());
      continue;
    }
    EXPECT_EQ(got->name, c.name) << c.text;
    EXPECT_EQ(got->tags.size(), c.tags) << c.text;
  }
}

struct Stamped {
  util::Time at;
};

void from_json(const nlohmann::json& j, Stamped& s) { util::Member(j, "at", s.at); }

TEST(Json, TimeMembersReadRFC3339) {
  auto got = util::Decode<Stamped>(R"({"at":"2026-12-12T22:05:08.5+08:00"})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(util::FormatRFC3339UTC(got->at), "2026-12-12T14:05:08.5Z");
  for (const char* unset : {R"({})", R"({"at":null})", R"({"at":"0001-01-01T00:00:00Z"})"}) {
    auto zero = util::Decode<Stamped>(unset);
    ASSERT_TRUE(zero.has_value()) << unset;
    EXPECT_TRUE(zero->at.IsZero()) << unset;
  }
  for (const char* bad : {R"({"at":""})", R"({"at":"yesterday"})", R"({"at":5})"}) {
    EXPECT_FALSE(util::Decode<Stamped>(bad).has_value()) << bad;
  }
}

}  // namespace
