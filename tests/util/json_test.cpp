/*
 * Checks the util JSON helpers. Dump writes ordered records in insertion order and plain tables
 * with sorted keys, escapes markup characters, and replaces invalid UTF-8 instead of throwing.
 * Decode parses text into a struct through that struct's from_json, which reads one key at a time
 * with Member.
 */
#include "util/json.h"

#include <cstdint>
#include <limits>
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
  // Plain json sorts keys by byte value, so uppercase "B" comes before lowercase "a" and "b".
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
  // Each of the two invalid bytes becomes its own three-byte replacement sequence instead of an
  // exception.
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

// Null and absent members leave the field at its default, and unknown keys like "other" are
// skipped. A wrong member type, truncated text or a top-level array fails, and the failure always
// carries a message.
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

struct Numbers {
  int64_t whole = 0;
  int32_t small = 0;
  uint64_t size = 0;
  double ratio = 0;
  std::vector<int64_t> ids;
};

void from_json(const nlohmann::json& j, Numbers& n) {
  util::Member(j, "whole", n.whole);
  util::Member(j, "small", n.small);
  util::Member(j, "size", n.size);
  util::Member(j, "ratio", n.ratio);
  util::Member(j, "ids", n.ids);
}

// Each integer field takes the full range of its own type. A fraction is refused, even one written
// as 2.0 or 1e3, and so is a value one past the range. A double field accepts a whole number.
TEST(Json, IntegerMembersTakeOnlyWholeNumbersThatFit) {
  auto ok = util::Decode<Numbers>(
      R"({"whole":-9223372036854775808,"small":-2147483648,"size":18446744073709551615,"ratio":1.5,"ids":[1,2]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->whole, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ok->small, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(ok->size, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ok->ratio, 1.5);
  EXPECT_EQ(ok->ids, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(util::Decode<Numbers>(R"({"ratio":2})").has_value()) << "a whole number for a floating field";

  for (const char* bad : {
           R"({"whole":1.5})",
           R"({"whole":2.0})",
           R"({"whole":1e3})",
           R"({"whole":9223372036854775808})",
           R"({"small":2147483648})",
           R"({"size":-1})",
           R"({"ids":[1,2.5]})",
       }) {
    auto got = util::Decode<Numbers>(bad);
    EXPECT_FALSE(got.has_value()) << bad << " read as " << (got ? got->whole : 0);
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
  // Absent, null and the zero-time string all decode to a zero Time; an empty or non-time string,
  // or a number, fails.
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
