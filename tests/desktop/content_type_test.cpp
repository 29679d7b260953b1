// Content types: the extension table first, then the first bytes.
#include "desktop/http/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The extension is taken from the last path segment and matched in either case ("a.JPEG"). An
// unknown extension or none gives an empty string. "dir.png/file" has none, while a bare ".png"
// counts.
TEST(ContentType, ByExtension) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"cover.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"vovud/p1/cover.webp", "image/webp"},
      {"meta.json", "application/json"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"firmware.bin", ""},
      {"noext", ""},
      {"dir.png/file", ""},
      {".png", "image/png"},
  };
  // The name is streamed so a failure shows which entry broke.
  for (const auto& c : cases) EXPECT_EQ(desktop::TypeByExtension(c.name), c.want) << c.name;
}

// The type comes from the head alone. Image signatures are recognised, and a RIFF head counts only
// with the form tag of the webp case. Markup openers in either case, after leading whitespace, are
// HTML, but "<pre>" is not. Other text, including empty input, is plain text. A control byte makes
// it octet-stream, but only within a bounded prefix: after 600 letters it is no longer seen.
TEST(ContentType, SniffedFromTheFirstBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    const char* want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "application/octet-stream"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<p class=x>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"just words\n", "text/plain; charset=utf-8"},
      {"\xef\xbb\xbf\xe4\xbd\xa0\xe5\xa5\xbd", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\xe9\x00\x00\x00firmware"s, "application/octet-stream"},
      {"text then \x01 binary", "application/octet-stream"},
      {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  // Only the first 20 bytes of the head go in the failure message.
  for (const auto& c : cases) EXPECT_EQ(desktop::SniffContentType(c.head), c.want) << c.head.substr(0, 20);
}

}  // namespace
