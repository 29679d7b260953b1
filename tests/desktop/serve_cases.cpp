/*
 * Holds the shared cases for serving a 100-byte file with ranges and conditional requests, and the
 * checks applied to each response. ServeCases gives, per case, a request with the status, header
 * values and byte ranges expected. ExpectServed compares a received status, header lookup and body
 * with one case, splitting multipart bodies with ParseMultipart. kContent and ModTime are the
 * content and modification time the server side must use, so the table's dates and bytes match.
 */
#include "serve_cases.h"

#include <gtest/gtest.h>

#include <chrono>

#include "desktop/http/message.h"
#include "util/http_date.h"

namespace desktoptest {

namespace {

// 100 letters that step through the alphabet by 7 (A, H, O, V, C, ...), so every offset holds a
// known byte and a wrong range shows as wrong text.
std::string makeContent() {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('A' + (i * 7) % 26));
  return s;
}

// Returns the first case-insensitive match, or "" when the name is absent.
std::string headerValue(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (desktop::EqualFold(k, name)) return v;
  }
  return "";
}

}  // namespace

const std::string kContent = makeContent();

util::Time ModTime() {
  // 2024-05-06T07:08:09.5Z
  return util::Time(util::Time::Clock::time_point(std::chrono::seconds(1714979289) + std::chrono::milliseconds(500)));
}

// ModTime moved by delta seconds, as an HTTP date: 0 gives the Last-Modified value itself and -1 a
// second earlier.
std::string ModTimeText(int delta) {
  return util::FormatHTTPDate(util::Time(ModTime().Point() + std::chrono::seconds(delta)));
}

// In table order, each entry holds a name, a method, request headers, an ETag for the handler to
// set ("" for none), a status, and header values to expect, where "" means absent. Then come the
// (start, length) slices of kContent the body must hold, and whether the body is multipart.
std::vector<ServeCase> ServeCases() {
  // The Last-Modified every response must carry: ModTime at whole seconds.
  const std::string lastMod = "Mon, 06 May 2024 07:08:09 GMT";
  // A full 200 has length 100, the type, Accept-Ranges and Last-Modified, and no Content-Range.
  const Fields whole = {{"Content-Length", "100"}, {"Content-Type", "image/webp"}, {"Accept-Ranges", "bytes"},
                        {"Last-Modified", lastMod}, {"Content-Range", ""}};
  // A 304 carries no type and no range but keeps Last-Modified.
  const Fields notModified = {{"Content-Type", ""}, {"Content-Range", ""}, {"Last-Modified", lastMod}};
  return {
      {"whole", "GET", {}, "", 200, whole, {{0, 100}}},
      {"head whole", "HEAD", {}, "", 200, whole, {}},
      {"post is served like get", "POST", {}, "", 200, whole, {{0, 100}}},
      {"first ten", "GET", {{"Range", "bytes=0-9"}}, "", 206,
       {{"Content-Range", "bytes 0-9/100"}, {"Content-Length", "10"}, {"Content-Type", "image/webp"}}, {{0, 10}}},
      {"open end", "GET", {{"Range", "bytes=90-"}}, "", 206, {{"Content-Range", "bytes 90-99/100"}}, {{90, 10}}},
      {"suffix", "GET", {{"Range", "bytes=-5"}}, "", 206, {{"Content-Range", "bytes 95-99/100"}}, {{95, 5}}},
      {"suffix longer than content", "GET", {{"Range", "bytes=-500"}}, "", 206,
       {{"Content-Range", "bytes 0-99/100"}}, {{0, 100}}},
      {"end past content is cut", "GET", {{"Range", "bytes=95-200"}}, "", 206,
       {{"Content-Range", "bytes 95-99/100"}, {"Content-Length", "5"}}, {{95, 5}}},
      {"whole as a range", "GET", {{"Range", "bytes=0-"}}, "", 206, {{"Content-Range", "bytes 0-99/100"}}, {{0, 100}}},
      {"start at size", "GET", {{"Range", "bytes=100-"}}, "", 416,
       {{"Content-Range", "bytes */100"}, {"Content-Type", "text/plain; charset=utf-8"}}, {}},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, "", 416, {{"Content-Range", "bytes */100"}}, {}},
      {"several none inside", "GET", {{"Range", "bytes=100-110,200-"}}, "", 416, {{"Content-Range", "bytes */100"}}, {}},
      {"head first ten", "HEAD", {{"Range", "bytes=0-9"}}, "", 206,
       {{"Content-Range", "bytes 0-9/100"}, {"Content-Length", "10"}}, {}},
      {"two ranges", "GET", {{"Range", "bytes=0-9,20-29"}}, "", 206, {{"Content-Range", ""}}, {{0, 10}, {20, 10}}, true},
      {"three ranges with blanks", "GET", {{"Range", "bytes=-3, 10-12,50-50"}}, "", 206, {}, {{97, 3}, {10, 3}, {50, 1}},
       true},
      {"outside ranges dropped", "GET", {{"Range", "bytes=0-9,200-300"}}, "", 206,
       {{"Content-Range", "bytes 0-9/100"}}, {{0, 10}}},
      {"ranges above size served whole", "GET", {{"Range", "bytes=0-49,40-99,0-10"}}, "", 200, whole, {{0, 100}}},
      {"not modified since", "GET", {{"If-Modified-Since", ModTimeText(0)}}, "", 304, notModified, {}},
      {"head not modified", "HEAD", {{"If-Modified-Since", ModTimeText(10)}}, "", 304, notModified, {}},
      {"modified since", "GET", {{"If-Modified-Since", ModTimeText(-1)}}, "", 200, whole, {{0, 100}}},
      {"since not a date", "GET", {{"If-Modified-Since", "yesterday"}}, "", 200, whole, {{0, 100}}},
      {"since far ahead", "GET", {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}, "", 304, notModified, {}},
      {"since ignored for post", "POST", {{"If-Modified-Since", ModTimeText(0)}}, "", 200, whole, {{0, 100}}},
      {"etag matches", "GET", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 304,
       {{"ETag", "\"v1\""}, {"Last-Modified", ""}, {"Content-Type", ""}}, {}},
      {"weak etag matches", "GET", {{"If-None-Match", "\"x\", W/\"v1\""}}, "\"v1\"", 304, {{"ETag", "\"v1\""}}, {}},
      {"any etag", "GET", {{"If-None-Match", "*"}}, "\"v1\"", 304, {}, {}},
      {"etag differs beats date", "GET", {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", ModTimeText(0)}}, "\"v1\"",
       200, {{"ETag", "\"v1\""}, {"Content-Length", "100"}}, {{0, 100}}},
      {"no validator to match", "GET", {{"If-None-Match", "\"v1\""}}, "", 200, whole, {{0, 100}}},
      {"none match fails for post", "POST", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 412, {}, {}},
      {"if-match differs", "GET", {{"If-Match", "\"v2\""}}, "\"v1\"", 412, {}, {}},
      {"if-match weak never matches", "GET", {{"If-Match", "W/\"v1\""}}, "\"v1\"", 412, {}, {}},
      {"if-match any", "GET", {{"If-Match", "*"}}, "", 200, whole, {{0, 100}}},
      {"if-match same", "GET", {{"If-Match", "\"v0\", \"v1\""}}, "\"v1\"", 200, {{"ETag", "\"v1\""}}, {{0, 100}}},
      {"unmodified since earlier", "GET", {{"If-Unmodified-Since", ModTimeText(-1)}}, "", 412, {}, {}},
      {"unmodified since same", "GET", {{"If-Unmodified-Since", ModTimeText(0)}}, "", 200, whole, {{0, 100}}},
      {"if-range date holds", "GET", {{"Range", "bytes=0-9"}, {"If-Range", ModTimeText(0)}}, "", 206,
       {{"Content-Range", "bytes 0-9/100"}}, {{0, 10}}},
      {"if-range date older", "GET", {{"Range", "bytes=0-9"}, {"If-Range", ModTimeText(-1)}}, "", 200, whole,
       {{0, 100}}},
      {"if-range etag holds", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, "\"v1\"", 206,
       {{"Content-Range", "bytes 0-9/100"}}, {{0, 10}}},
      {"if-range etag differs", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"v2\""}}, "\"v1\"", 200,
       {{"Content-Range", ""}, {"Content-Length", "100"}}, {{0, 100}}},
      {"if-range weak etag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "W/\"v1\""}}, "\"v1\"", 200,
       {{"Content-Length", "100"}}, {{0, 100}}},
  };
}

// Splits a multipart/byteranges body using the boundary named in the content type. Prepending CRLF
// lets the first delimiter match like the others, and it must then sit at position 0. A part's
// headers end at its first empty line and are split at ": ". Any other shape sets error and
// returns no parts.
std::vector<Part> ParseMultipart(std::string_view contentType, std::string_view body, std::string& error) {
  const std::string prefix = "multipart/byteranges; boundary=";
  if (!contentType.starts_with(prefix)) {
    error = "content type " + std::string(contentType);
    return {};
  }
  std::string delimiter = "\r\n--" + std::string(contentType.substr(prefix.size()));
  // The first delimiter may stand at the very start, without the line break before it.
  std::string text = "\r\n" + std::string(body);
  std::vector<Part> parts;
  size_t pos = text.find(delimiter);
  if (pos != 0) {
    error = "no opening boundary";
    return {};
  }
  while (true) {
    pos += delimiter.size();
    // A delimiter followed by "--" and CRLF, with nothing after it, closes the body, and the parts
    // read so far are returned.
    if (text.compare(pos, 4, "--\r\n") == 0 && pos + 4 == text.size()) return parts;
    if (text.compare(pos, 2, "\r\n") != 0) {
      error = "bad boundary line";
      return {};
    }
    size_t next = text.find(delimiter, pos);
    if (next == std::string::npos) {
      error = "no closing boundary";
      return {};
    }
    // pos + 2 skips the CRLF after the delimiter, and the part ends where the next delimiter's
    // leading CRLF begins.
    std::string_view part = std::string_view(text).substr(pos + 2, next - pos - 2);
    auto blank = part.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
      error = "part without header end";
      return {};
    }
    Part p;
    std::string_view head = part.substr(0, blank);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      auto colon = line.find(": ");
      p.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    }
    p.data = std::string(part.substr(blank + 4));
    parts.push_back(std::move(p));
    pos = next;
  }
}

// Checks the status and every listed header first. HEAD, 304 and 412 must have an empty body, and
// 416 the fixed overlap message; for these nothing more is checked. Otherwise Content-Length must
// equal the body's size, and the body is compared with the single expected slice or, for
// multipart, part by part.
void ExpectServed(const ServeCase& c, int status, const std::function<std::string(std::string_view)>& header,
                  const std::string& body) {
  EXPECT_EQ(status, c.status);
  for (const auto& [name, value] : c.want) EXPECT_EQ(header(name), value) << name;
  if (c.method == "HEAD" || status == 304 || status == 412 || status == 416) {
    if (c.method == "HEAD" || status == 304 || status == 412) {
      EXPECT_EQ(body, "");
    }
    if (status == 416) {
      EXPECT_EQ(body, "invalid range: failed to overlap\n");
    }
    return;
  }
  EXPECT_EQ(header("Content-Length"), std::to_string(body.size()));
  if (!c.multipart) {
    ASSERT_EQ(c.ranges.size(), 1u);
    EXPECT_EQ(body, kContent.substr(c.ranges[0].first, c.ranges[0].second));
    return;
  }
  std::string error;
  auto parts = ParseMultipart(header("Content-Type"), body, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(parts.size(), c.ranges.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    auto [start, length] = c.ranges[i];
    EXPECT_EQ(headerValue(parts[i].headers, "Content-Type"), "image/webp");
    EXPECT_EQ(headerValue(parts[i].headers, "Content-Range"),
              "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/100");
    EXPECT_EQ(parts[i].data, kContent.substr(start, length));
  }
}

}  // namespace desktoptest
