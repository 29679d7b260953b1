// Picture names: the extension of a URL, the names a listed play wants, the names that may be
// deleted, and the path and last element of a URL.
#include <gtest/gtest.h>

#include <string>

#include "syncer/assets.h"
#include "syncer/site/listing.h"

namespace {

// Each case pairs a URL with what extOf must give: a lowercased .png, .jpg, .jpeg or .gif from the
// decoded path, and .webp for anything else, such as a name without an extension, a dot in the
// query or host only, or a URL that does not parse.
TEST(ExtOf, FromThePathOnly) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://h/x/Cover.PNG", ".png"},
      {"https://h/x/cover", ".webp"},
      {"https://h/x/cover.svg", ".webp"},
      {"https://h/x/cover.JPEG", ".jpeg"},
      {"https://h/x/a.jpg", ".jpg"},
      {"https://h/x/a.gif", ".gif"},
      {"https://h/x/a.webp", ".webp"},
      {"/x/a.png?w=320", ".png"},
      {"/x/a.png#frag", ".png"},
      {"/x/a?f=b.png", ".webp"},
      {"/x.png/cover", ".webp"},
      {"/x/a.tar.png", ".png"},
      {"/x/a.", ".webp"},
      {"/x/%2Epng", ".png"},         // decoded first: the name is ".png"
      {"/x/a%2Ejpg", ".jpg"},
      {"/x/a.%zz", ".webp"},         // no valid escape: does not parse
      {"https://h:port/a.png", ".webp"},
      {"1a:b.png", ".webp"},         // a colon in the first segment
      {"mailto:a.png", ".webp"},     // opaque: no path
      {"/x/a\x01.png", ".webp"},
      {"", ".webp"},
      {"https://h", ".webp"},
      {"https://cdn.example/x/cover", ".webp"},  // the host's dot is not the path's
      {"https://cdn.example.png", ".webp"},
      {"//h/a.gif", ".gif"},
  };
  // The URL is streamed with each failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(syncer::extOf(c.url), c.want) << c.url;
}

// Image, Thumbnail and Images map to cover, thumb and gallery/<index>; an empty gallery entry is
// skipped but keeps its index, so /m/g1.jpg becomes gallery/1.jpg, and /m/t and the .svg fall back
// to .webp.
TEST(WantedAssets, NamesFromTheListing) {
  syncer::remotePlay p;
  p.Image = "/m/Cover.PNG";
  p.Thumbnail = "/m/t";
  p.Images = {"", "/m/g1.jpg", "/m/g2.svg"};
  auto got = syncer::wantedAssets(p);
  std::map<std::string, std::string> want = {
      {"cover.png", "/m/Cover.PNG"},
      {"thumb.webp", "/m/t"},
      {"gallery/1.jpg", "/m/g1.jpg"},
      {"gallery/2.webp", "/m/g2.svg"},
  };
  EXPECT_EQ(got, want);
  // A play with no picture fields wants nothing.
  EXPECT_TRUE(syncer::wantedAssets(syncer::remotePlay{}).empty());
}

// Only lowercase cover., thumb. and gallery/<number>. names with a picture extension pass; a
// leading zero, a sign, a second level, dot segments, an absolute path and a twenty-digit number
// are refused.
TEST(IsAssetName, OnlyTheRecordedForms) {
  for (const char* ok : {"cover.png", "thumb.webp", "gallery/0.jpg", "gallery/12.jpeg", "cover.gif"}) {
    EXPECT_TRUE(syncer::isAssetName(ok)) << ok;
  }
  for (const char* bad : {"cover", "cover.PNG", "cover.svg", "meta.json", "firmware.bin", "../cover.png",
                          "/etc/cover.png", "gallery/../cover.png", "gallery/01.png", "gallery/.png",
                          "gallery/a.png", "gallery/1/2.png", "x/cover.png", "cover.png/", "gallery/-1.png",
                          "gallery/12345678901234567890.png", ""}) {
    EXPECT_FALSE(syncer::isAssetName(bad)) << bad;
  }
}

// urlPath gives the percent-decoded path without query, user or port; baseName gives its last
// element, "." for an empty path and "/" for slashes only, and a decoded %2F counts as a
// separator.
TEST(UrlPath, DecodedAndItsLastElement) {
  struct Case {
    const char* url;
    const char* path;  // nullptr: does not parse
    const char* base;
  } cases[] = {
      {"https://h/u/AB12.png", "/u/AB12.png", "AB12.png"},
      {"https://h/u/a%20b.png?x=1", "/u/a b.png", "a b.png"},
      {"https://h/u/x/", "/u/x/", "x"},
      {"https://h", "", "."},
      {"https://h/", "/", "/"},
      {"https://h///", "///", "/"},
      {"/a%2Fb.png", "/a/b.png", "b.png"},
      {"https://h/%", nullptr, ""},
      {"https://user@h:80/p", "/p", "p"},
      {"https://[::1]:80/p", "/p", "p"},
  };
  for (const auto& c : cases) {
    auto got = syncer::urlPath(c.url);
    // A URL that does not parse must give no path; its base is then not checked.
    if (!c.path) {
      EXPECT_FALSE(got) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(*got, c.path) << c.url;
    EXPECT_EQ(syncer::baseName(*got), c.base) << c.url;
  }
}

}  // namespace
