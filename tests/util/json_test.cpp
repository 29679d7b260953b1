#include "util/json.h"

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

}  // namespace
