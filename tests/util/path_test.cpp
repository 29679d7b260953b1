/*
 * Checks that CleanPath reduces a path lexically: empty becomes ".", repeated and trailing slashes
 * are dropped, and ".." above the root vanishes but stays at the front of a relative path.
 * JoinPath skips empty parts and cleans the result, giving "" when every part is empty.
 */
#include "util/path.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, Lexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b/./c", "a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../../x/y.png", "/x/y.png"},
      {"../../x", "../../x"},
      {"a/../../b", "../b"},
      {"a/..", "."},
      {"/vovud/../avatars/x.png", "/avatars/x.png"},
      {"/a..b/c", "/a..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(util::JoinPath({"/lib/", "vovud", "p1"}), "/lib/vovud/p1");
  EXPECT_EQ(util::JoinPath({"", "index.json"}), "index.json");
  EXPECT_EQ(util::JoinPath({"/lib", ".tmp"}), "/lib/.tmp");
  EXPECT_EQ(util::JoinPath({"/lib/./x", "..", "y"}), "/lib/y");
  EXPECT_EQ(util::JoinPath({"", ""}), "");
}

}  // namespace
