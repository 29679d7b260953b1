/*
 * Checks text helpers: lowercase hex of bytes, double-quoting with escapes, and lower-casing and
 * case-blind comparison that touch only ASCII letters.
 */
#include "util/format.h"

#include <gtest/gtest.h>

namespace {

TEST(Format, HexOfBytes) {
  const unsigned char b[] = {0x4f, 0x00, 0xab};
  EXPECT_EQ(util::Hex(b), "4f00ab");
  EXPECT_EQ(util::Hex(std::string_view("")), "");
}

// Quote escapes quotes, backslashes and control characters, writes other unprintable or invalid
// bytes as \xNN, and keeps valid multi-byte UTF-8 as it is.
TEST(Format, QuoteLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"中文", "\"中文\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},  // a cut-off sequence is escaped byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(util::Quote(c.in), c.out) << c.in;
}

TEST(Format, LetterCase) {
  EXPECT_EQ(util::Lower("ABCdef-09/DEV/ttyACM0"), "abcdef-09/dev/ttyacm0");
  EXPECT_EQ(util::Lower(std::string("\xc4\x80", 2)), std::string("\xc4\x80", 2));  // only ASCII letters change
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"d41d8cd98f00b204e9800998ecf8427e", "D41D8CD98F00B204E9800998ECF8427E", true},
      {"COM3", "com3", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"abc", "abd", false},
  };
  // EqualFold needs equal lengths, so a string never matches its own prefix.
  for (const auto& c : cases) EXPECT_EQ(util::EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
