/*
 * Checks Library::Resolve, which joins a path to the library root only when, after cleaning, it
 * names a picture below vovud or avatars. Accepted cases must match the joined string exactly, and
 * refused ones must give an empty optional.
 */
#include <gtest/gtest.h>

#include <string>

#include "library/library.h"

namespace {

// The root contains a space, and the expected paths carry it as plain text with no quoting or
// escaping.
const library::Library kLib{"/Users/me/Ovelio Vezed"};

TEST(Resolve, AcceptsPicturesBelowPlaysAndAvatars) {
  struct Case {
    std::string relative;
    std::string want;
  } cases[] = {
      {"vovud/p1/cover.webp", "/Users/me/Ovelio Vezed/vovud/p1/cover.webp"},
      {"/vovud/p1/gallery/1.PNG", "/Users/me/Ovelio Vezed/vovud/p1/gallery/1.PNG"},
      {"avatars/x.jpeg", "/Users/me/Ovelio Vezed/avatars/x.jpeg"},
      {"avatars/x.Gif", "/Users/me/Ovelio Vezed/avatars/x.Gif"},
      {"vovud/p1/thumb.jpg", "/Users/me/Ovelio Vezed/vovud/p1/thumb.jpg"},
      {"vovud//p1/./cover.webp", "/Users/me/Ovelio Vezed/vovud/p1/cover.webp"},
      {"vovud/../avatars/x.png", "/Users/me/Ovelio Vezed/avatars/x.png"},
      {"vovud/p1/a.b.png", "/Users/me/Ovelio Vezed/vovud/p1/a.b.png"},
  };
  for (const auto& c : cases) {
    auto got = kLib.Resolve(c.relative);
    ASSERT_TRUE(got.has_value()) << c.relative;
    EXPECT_EQ(*got, c.want) << c.relative;
  }
}

TEST(Resolve, RefusesEverythingElse) {
  // Top-level names match case-sensitively, while extensions do not (1.PNG and x.Gif pass above).
  // A NUL byte anywhere refuses the path, even one placed before a valid-looking suffix.
  const std::string cases[] = {
      "",
      "/",
      "vovud",
      "vovud/",
      "avatars",
      "Vovud/p1/a.png",
      "AVATARS/x.png",
      "index.json",
      "x.png",
      "vovud/p1/firmware.bin",
      "vovud/p1/meta.json",
      "vovud/a..b/c.png",
      "vovud/p1/x..png",
      "vovud/p1/photo",
      "vovud/p.d/x",
      "vovud/p1/.png.txt",
      "../../x/y.png",
      "../vovud/../../etc/x.png/..",
      ".tmp/dl-1.png",
      std::string("vovud/p1/a.png\0.txt", 20),
      std::string("vovud/p1\0/a.png", 15),
  };
  for (const auto& c : cases) EXPECT_FALSE(kLib.Resolve(c).has_value()) << c;
}

TEST(Resolve, TraversalIsCleanedAwayBeforeTheChecks) {
  // ".." above the top is dropped, so the path is judged as what remains.
  auto got = kLib.Resolve("../../vovud/p1/cover.png");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "/Users/me/Ovelio Vezed/vovud/p1/cover.png");
  // An empty root refuses even a path that passes every other check.
  EXPECT_FALSE(library::Library{""}.Resolve("vovud/p1/cover.png").has_value()) << "no library, nothing served";
}

}  // namespace
