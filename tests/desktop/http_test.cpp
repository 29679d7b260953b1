// The program's own request and response: header fields, path decoding, the body reader and
// its limit, the plain-text rejection.
#include "desktop/http/message.h"

#include <gtest/gtest.h>

#include <istream>
#include <nlohmann/json.hpp>

#include <memory>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using desktop::Body;
using desktop::Headers;
using desktop::Request;
using desktop::Response;

// Name lookup ignores case. Get gives the first value added under a name, or an empty string when
// there is none. Values gives all of them in the order added.
TEST(Headers, NamesIgnoreCaseAndTheFirstValueWins) {
  Headers h;
  h.Add("X-Vezed-Token", "one");
  h.Add("x-vezed-token", "two");
  h.Add("Host", "h");
  EXPECT_EQ(h.Get("X-VEZED-TOKEN"), "one");
  EXPECT_EQ(h.Values("x-Vezed-token"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(h.Has("host"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  // Set leaves a single value under the name, dropping every other field of that name.
  h.Set("X-VEZED-TOKEN", "three");
  EXPECT_EQ(h.Values("x-vezed-token"), (std::vector<std::string>{"three"}));
  // Set keeps the field where it first stood.
  EXPECT_EQ(h.All().front().second, "three");

  h.Del("HOST");
  EXPECT_FALSE(h.Has("Host"));
  // Set of a name not present appends it last, spelled as given.
  h.Set("Cache-Control", "no-store");
  EXPECT_EQ(h.All().back(), (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
}

// Escapes decode in either hex case, and an escaped slash becomes a real slash. '+' stays as it
// is. A NUL refuses the path whether it is escaped or raw, as does any escape without two hex
// digits after it ("%%41" included).
TEST(DecodePath, EscapesAreDecodedAndBrokenOnesRefused) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"/app.js", "/app.js"},
      {"/media/vovud/p1/cover%20big.webp", "/media/vovud/p1/cover big.webp"},
      {"/a%2Fb%2fc", "/a/b/c"},
      {"/%E4%BD%A0", "/\xe4\xbd\xa0"},
      {"/a+b", "/a+b"},
      {"/media/vovud/p1/firmware.bin%00.png", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%4", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%%41", std::nullopt},
      {"/a%g1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(desktop::DecodePath(c.raw), c.want);
  }
}

TEST(Request, TargetSplitsIntoDecodedPathAndRawQuery) {
  // The target splits at its first '?': the path before it is decoded, and the query after it is
  // kept raw, later '?' included.
  Request r("GET", "/media/a%20b.png?x=%41&y=1?z");
  EXPECT_EQ(r.target, "/media/a%20b.png?x=%41&y=1?z");
  EXPECT_TRUE(r.pathValid);
  EXPECT_EQ(r.path, "/media/a b.png");
  EXPECT_EQ(r.query, "x=%41&y=1?z");

  // The query is never decoded, so a NUL escape there does not spoil the path.
  Request q("GET", "/app.js?v=%00");
  EXPECT_TRUE(q.pathValid);
  EXPECT_EQ(q.path, "/app.js");

  // A refused path leaves pathValid false and path empty.
  Request bad("GET", "/media/vovud/p1/firmware.bin%00.png");
  EXPECT_FALSE(bad.pathValid);
  EXPECT_EQ(bad.path, "");
}

// Reads everything, in pieces of `piece` bytes; the error of the failing read, if any.
std::pair<std::string, std::optional<util::Error>> readAll(Body& b, size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  while (true) {
    // A failed Read ends with the bytes gathered so far plus its error; a read of zero bytes is
    // the clean end.
    auto n = b.Read(buf);
    if (!n) return {out, n.error()};
    if (*n == 0) return {out, std::nullopt};
    out.append(buf.data(), *n);
  }
}

// Limit caps what reads hand out: "one past the limit" gives exactly MiB bytes and then
// ErrBodyTooLarge. A cut body gives all its bytes and then the end error. When both apply the
// limit comes first, so only MiB bytes are read.
TEST(Body, LimitAndTransportCutFailReadsPastThem) {
  const size_t MiB = 1 << 20;
  struct Case {
    std::string name;
    size_t size;
    std::optional<size_t> limit;
    bool cut;  // the transport kept only `size` bytes of a longer body
    size_t wantRead;
    bool wantTooLarge;
  } cases[] = {
      {"no limit", 3000, std::nullopt, false, 3000, false},
      {"exactly the limit", MiB, MiB, false, MiB, false},
      {"one past the limit", MiB + 1, MiB, false, MiB, true},
      {"under the limit", 10, MiB, false, 10, false},
      {"cut by the transport", 5000, std::nullopt, true, 5000, true},
      {"limit trips before the cut", 2 * MiB, MiB, true, MiB, true},
      {"empty", 0, MiB, false, 0, false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1000}, size_t{65536}}) {
      SCOPED_TRACE(c.name + " piece " + std::to_string(piece));
      // The error the body ends with once its bytes are read; nullopt is a clean end.
      auto end = c.cut ? std::optional<util::Error>(desktop::ErrBodyTooLarge) : std::nullopt;
      Body b(std::string(c.size, 'x'), end);
      if (c.limit) b.Limit(*c.limit);
      auto [got, err] = readAll(b, piece);
      EXPECT_EQ(got, std::string(c.wantRead, 'x'));
      ASSERT_EQ(err.has_value(), c.wantTooLarge);
      if (err) {
        EXPECT_TRUE(err->Is(desktop::ErrBodyTooLarge));
      }
    }
  }
}

TEST(Body, ATransportErrorEndsTheBody) {
  // The bytes come out first, and then the given error with its message unchanged.
  Body b("abc", util::Error::New("reading the request body failed"));
  auto [got, err] = readAll(b, 2);
  EXPECT_EQ(got, "abc");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "reading the request body failed");
}

// Each SharedBytes over the same string reads from its own position. Buffers of 5 and 3 bytes both
// gather the whole string, further reads after the end keep returning 0, and a null pointer gives
// an empty source.
TEST(SharedBytes, EachSourceReadsTheSameBytesFromItsOwnStart) {
  auto bytes = std::make_shared<const std::string>("{\"vovud\":[1,2,3]}");
  auto first = desktop::SharedBytes(bytes);
  auto second = desktop::SharedBytes(bytes);
  EXPECT_EQ(first->Size(), bytes->size());
  std::string a, b;
  char buf[5];
  for (size_t n; (n = first->Read(buf).value()) > 0;) a.append(buf, n);
  for (size_t n; (n = second->Read(std::span<char>(buf, 3)).value()) > 0;) b.append(buf, n);
  EXPECT_EQ(a, *bytes);
  EXPECT_EQ(b, *bytes);
  EXPECT_EQ(first->Read(buf).value(), 0u) << "the end stays the end";
  EXPECT_EQ(desktop::SharedBytes(nullptr)->Size(), 0u);
}

// Reject replaces the status and the body written so far with the message plus a newline, as plain
// text. It leaves one Content-Type, adds nosniff, drops Content-Length and clears stream, while
// other headers set before it stay.
TEST(Reject, KeepsEarlierHeadersButNotTheLength) {
  Response res;
  res.headers.Set("Content-Security-Policy", "default-src 'self'");
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("Content-Length", "1234");
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.Write("{\"partial\":");
  desktop::Reject(res, 403, "Forbidden");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Forbidden\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers.Values("Content-Type").size(), 1u);
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(res.headers.Has("Content-Length"));
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.stream, nullptr);
}

}  // namespace

namespace {

// The way a JSON reader takes one value from a limited body: bytes after the value stay unread,
// a value that runs past the limit fails with the limit's error.
TEST(BodyStreambuf, OneJSONValueFromALimitedBody) {
  // A value complete before the limit parses even with 2 MiB after it, because the reader stops at
  // the value's end. A value that runs past the limit fails to parse, and the buffer keeps the
  // limit's error. Empty or broken input fails to parse with no body error.
  const size_t MiB = 1 << 20;
  struct Case {
    std::string name;
    std::string body;
    bool wantValue;
    bool wantTooLarge;
  } cases[] = {
      {"value then more than the limit", "{\"slug\":\"p1\"} " + std::string(2 * MiB, 'x'), true, false},
      {"value ends past the limit", "{\"dir\":\"" + std::string(MiB, 'a') + "\"}", false, true},
      {"empty", "", false, false},
      {"broken", "{", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Body body(c.body);
    body.Limit(MiB);
    // Adapts the Body to a std::streambuf; Error gives the read failure that ended the stream, if
    // any.
    desktop::BodyStreambuf buf(body);
    std::istream in(&buf);
    nlohmann::json value;
    bool parsed = true;
    // A failed parse surfaces as an nlohmann::json::exception.
    try {
      in >> value;
    } catch (const nlohmann::json::exception&) {
      parsed = false;
    }
    EXPECT_EQ(parsed, c.wantValue);
    if (c.wantValue) {
      EXPECT_EQ(value.at("slug"), "p1");
    }
    // The body error is set only when the limit stopped the reading, not when the JSON itself was
    // bad.
    EXPECT_EQ(buf.Error().has_value(), c.wantTooLarge);
    if (buf.Error()) {
      EXPECT_TRUE(buf.Error()->Is(desktop::ErrBodyTooLarge));
    }
  }
}

}  // namespace
