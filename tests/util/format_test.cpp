#include "util/format.h"

#include <gtest/gtest.h>

namespace {

TEST(Format, HexOfBytes) {
  const unsigned char b[] = {0x4f, 0x00, 0xab};
  EXPECT_EQ(util::Hex(b), "4f00ab");
  EXPECT_EQ(util::Hex(std::string_view("")), "");
}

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

}  // namespace
