/*
 * Checks library::ValidSlug: at most 128 bytes of lowercase letters, digits, '.', '_' and '-'. A
 * slug must start with a letter or digit and never hold two dots in a row.
 */
#include <gtest/gtest.h>

#include <string>

#include "library/library.h"

namespace {

std::string repeat(const std::string& part, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += part;
  return out;
}

TEST(ValidSlug, Accepts) {
  const std::string cases[] = {
      "a", "0", "a.b", "a_b-c.9", "tetris-2", "a.", "9-",
      std::string(128, 'a'),
      "a" + repeat("b.", 63) + "c",  // 128 characters of every kind
  };
  for (const auto& s : cases) EXPECT_TRUE(library::ValidSlug(s)) << s;
}

TEST(ValidSlug, Refuses) {
  const std::string cases[] = {
      "",
      std::string(129, 'a'),
      "Abc",
      "abC",
      "-abc",
      ".abc",
      "_abc",
      "a..b",
      "ab..",
      "a/b",
      "../a",
      "a b",
      "a\n",
      "a\t",
      std::string("a\0b", 3),
      "caf\xc3\xa9",
      "\xc3\xa9t\xc3\xa9",
      "a\\b",
  };
  for (const auto& s : cases) EXPECT_FALSE(library::ValidSlug(s)) << s;
}

}  // namespace
