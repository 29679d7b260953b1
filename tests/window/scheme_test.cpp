// Which addresses are the page's own origin, and the request target the server gets for them;
// the answer as the web view takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "desktop/http/body.h"
#include "desktop/http/message.h"
#include "window/answer.h"
#include "window/origin.h"

namespace window {
namespace {

TEST(Scheme, OnlyThePagesOwnOriginHasARequestTarget) {
  struct Case {
    std::string uri;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"ovelio://app/", "/"},
      {"ovelio://app", "/"},
      {"ovelio://app/api/state", "/api/state"},
      // The path and query stay as sent: the server decodes the path itself and refuses a bad
      // escape.
      {"ovelio://app/media/vovud/a%20b/cover.webp?v=2&x=%41", "/media/vovud/a%20b/cover.webp?v=2&x=%41"},
      {"ovelio://app/%2e%2e/etc", "/%2e%2e/etc"},
      {"ovelio://app?x=1", "/?x=1"},
      {"ovelio://app/index.html#top", "/index.html"},
      {"OVELIO://APP/app.js", "/app.js"},
      {"ovelio://other/", std::nullopt},
      {"ovelio://app:8080/", std::nullopt},
      {"ovelio://app.example/", std::nullopt},
      {"ovelio://apple/", std::nullopt},
      {"ovelio://user@app/", std::nullopt},
      {"https://app/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(OwnTarget(c.uri), c.target);
  }
  EXPECT_EQ(PageURI("/"), "ovelio://app/");
  EXPECT_EQ(OwnTarget(PageURI("/index.html")), "/index.html");
}

// A body produced in pieces as it is read, ending early when told to.
class Pieces : public desktop::BodySource {
 public:
  Pieces(std::string text, size_t piece, size_t endAt) : text_(std::move(text)), piece_(piece), endAt_(endAt) {}
  uint64_t Size() const override { return text_.size(); }
  util::Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min({out.size(), piece_, endAt_ - std::min(at_, endAt_)});
    text_.copy(out.data(), n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t piece_, endAt_, at_ = 0;
};

TEST(Answer, ACachedBodyIsHandedOverWhereItLiesAnyOtherIsReadWhole) {
  // The cached catalog, shared by every request: handed over in place, never copied.
  auto catalog = std::make_shared<const std::string>(std::string(size_t{1} << 20, 'c'));
  desktop::Response shared;
  shared.stream = desktop::SharedBytes(catalog);
  Answer a = Complete(std::move(shared));
  EXPECT_EQ(a.Bytes().data(), catalog->data());
  EXPECT_EQ(a.Bytes().size(), catalog->size());
  EXPECT_FALSE(a.cut);
  Answer moved = std::move(a);
  EXPECT_EQ(moved.Bytes().data(), catalog->data()) << "the bytes stay where they lie when the answer moves";
  moved.DropBody();
  EXPECT_TRUE(moved.Bytes().empty());

  desktop::Response streamed;
  streamed.stream = std::make_unique<Pieces>("a body in pieces", 3, 100);
  Answer whole = Complete(std::move(streamed));
  EXPECT_EQ(whole.Bytes(), "a body in pieces");
  EXPECT_FALSE(whole.cut);

  desktop::Response early;
  early.stream = std::make_unique<Pieces>("a body cut short", 4, 6);
  EXPECT_TRUE(Complete(std::move(early)).cut);

  desktop::Response plain;
  plain.status = 404;
  plain.body = "404 page not found\n";
  Answer written = Complete(std::move(plain));
  EXPECT_EQ(written.Bytes(), "404 page not found\n");
  EXPECT_EQ(written.response.status, 404);
}

}  // namespace
}  // namespace window
