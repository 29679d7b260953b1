// Which addresses are the page's own origin, and the request target the server gets for them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace window
