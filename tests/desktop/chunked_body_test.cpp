// A chunked body taken apart by the listener itself: the body's bytes come out whatever pieces
// the framing arrives in, and a framing that others could read otherwise is malformed.
#include "desktop/http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using desktop::ChunkedBody;

// What feed gathers from one ChunkedBody: the body bytes handed out and the state the decoder
// stopped in.
struct Outcome {
  std::string body;
  bool ended = false;
  bool malformed = false;
  size_t unread = 0;  // bytes left after the end
};

// Feeds the framing in pieces of at most `piece` bytes.
Outcome feed(std::string_view framing, size_t piece) {
  // A single decoder takes every piece, so a size line, a line end or data split across pieces
  // must carry over in its state.
  ChunkedBody chunks;
  Outcome out;
  while (!framing.empty() && !chunks.Ended() && !chunks.Malformed()) {
    // Takes the next piece, or what is left if that is shorter.
    std::string_view raw = framing.substr(0, piece);
    framing.remove_prefix(raw.size());
    while (!raw.empty() && !chunks.Ended() && !chunks.Malformed()) out.body += chunks.Next(raw);
    // Next shrinks raw by what it took. So after each piece, this counts what the decoder left in
    // it plus everything not yet fed. Only the value from the piece where feeding stopped is kept.
    // In "bytes after the end" that is the 16-byte request line following the framing.
    out.unread = raw.size() + framing.size();
  }
  // Feeding stops at the end, at a fault, or when input runs out. These flags tell which.
  out.ended = chunks.Ended();
  out.malformed = chunks.Malformed();
  return out;
}

// Every case must give the same body, end cleanly and leave the same bytes unread, whatever the
// piece size.
TEST(ChunkedBody, TheBodyComesOutWhateverThePiecesItArrivesIn) {
  struct Case {
    std::string name;
    std::string framing;
    std::string body;
    size_t unread = 0;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"several chunks, hex sizes in both cases", "3\r\nhel\r\na\r\nlo, world\n\r\nB\r\n and more!!\r\n0\r\n\r\n",
       "hello, world\n and more!!"},
      {"extensions", "5;name=value;other\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"blanks before an extension", "5 \t;a=\"b c\"\r\nhello\r\n0\r\n\r\n", "hello"},
      {"trailer fields", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "hello"},
      {"bare line ends", "5\nhello\n0\nX-Sum: 1\n\n", "hello"},
      {"leading zeros", "0005\r\nhello\r\n00\r\n\r\n", "hello"},
      {"no chunk at all", "0\r\n\r\n", ""},
      {"bytes after the end stay unread", "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "hello", 16},
      {"line ends inside the data are data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Pieces of 1, 2, 3 and 7 bytes cut the framing at many different points. The last size feeds
    // it all at once.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.framing.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Outcome out = feed(c.framing, piece);
      EXPECT_TRUE(out.ended);
      EXPECT_FALSE(out.malformed);
      EXPECT_EQ(out.body, c.body);
      EXPECT_EQ(out.unread, c.unread);
    }
  }
  // Not yet ended: more is awaited.
  Outcome out = feed("5\r\nhel", 100);
  // Input ran out inside a chunk. That is neither an end nor a fault, and the three data bytes
  // that did arrive are already handed out.
  EXPECT_FALSE(out.ended);
  EXPECT_FALSE(out.malformed);
  EXPECT_EQ(out.body, "hel");
}

// Each framing must be found malformed, never ended, both byte by byte and all at once.
TEST(ChunkedBody, FramingOthersCouldReadOtherwiseIsMalformed) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string framing;
  } cases[] = {
      {"no size", "\r\nhello\r\n0\r\n\r\n"},
      {"a size that is not hex", "g\r\nhello\r\n0\r\n\r\n"},
      {"a sign before the size", "+5\r\nhello\r\n0\r\n\r\n"},
      {"a second number after a blank", "5 6\r\nhello\r\n0\r\n\r\n"},
      {"a bare CR in the size line", "5\rX\r\nhello\r\n0\r\n\r\n"},
      {"a bare CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n"},
      {"a NUL in an extension", "5;a\0b\r\nhello\r\n0\r\n\r\n"s},
      {"a size past 64 bits", "10000000000000000\r\n"},
      {"a size line past 4 KiB", "5;" + std::string(5000, 'a') + "\r\nhello\r\n0\r\n\r\n"},
      {"more data than the size", "5\r\nhello!\r\n0\r\n\r\n"},
      {"a CR without LF after the data", "5\r\nhello\rX0\r\n\r\n"},
      {"a bare CR in a trailer field", "5\r\nhello\r\n0\r\nX-A: b\rc\r\n\r\n"},
      {"a bare CR ending the trailer section", "5\r\nhello\r\n0\r\n\rX"},
      {"a NUL in a trailer field", "5\r\nhello\r\n0\r\nX-A: b\0c\r\n\r\n"s},
      {"a trailer section past 32 KiB", "5\r\nhello\r\n0\r\nX-A: " + std::string(40 << 10, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Fed one byte at a time and whole. The 64-bit case has no data after its size line, so the
    // fault must come from the size alone.
    for (size_t piece : {size_t{1}, c.framing.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Outcome out = feed(c.framing, piece);
      EXPECT_TRUE(out.malformed);
      EXPECT_FALSE(out.ended);
    }
  }
}

}  // namespace
