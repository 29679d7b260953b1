// The server's own rules over real HTTP: security headers, the token, the page, the carried web
// interface, library pictures and the API's routing.
#include <regex>
#include <string>

#include "desktop/web.h"
#include "raw_client.h"
#include "server_rig.h"
#include "util/time.h"

namespace desktoptest {
namespace {

// Compared as one whole string, so any change in order, spacing or sources fails every test that
// checks it.
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

void expectSecurityHeaders(const httplib::Response& r) {
  EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.get_header_value("Content-Security-Policy"), kCSP);
}

// ASSERT_TRUE returns from this helper only, not from the calling test; every plain answer is its
// message plus a newline.
void expectPlain(const httplib::Result& r, int status, const std::string& message) {
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, message + "\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  expectSecurityHeaders(*r);
}

using ServerHTTP = ServerRig;

TEST_F(ServerHTTP, TheAPINeedsTheTokenByteForByte) {
  std::string token = server->Token;
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Refused offers: no header, empty, one character short of 48, one extra digit, the uppercased
  // token, an appended letter, and 48 zeros of the right length. The uppercased copy shows the
  // comparison is case-sensitive.
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt, "", token.substr(0, 47), token + "0", upper, token + "x", std::string(48, '0'),
  };
  for (const auto& offered : refused) {
    SCOPED_TRACE(offered.value_or("(no header)"));
    httplib::Headers h;
    if (offered) h.emplace("X-Vezed-Token", *offered);
    // A known GET, a POST and an unknown path all get 403, so the token is checked before routing
    // and an unknown endpoint looks the same as a known one.
    httplib::Result results[] = {client->Get("/api/state", h),
                                 client->Post("/api/flash/reset", h, "{}", "application/json"),
                                 client->Get("/api/no-such-endpoint", h)};
    for (auto& r : results) {
      expectPlain(r, 403, "Forbidden");
      // Even a refusal is marked no-store.
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    }
  }
  // Only the header's first value counts.
  auto twice = [&](const std::string& first, const std::string& second) {
    // Two copies of the header sent raw; the results below show only the first copy is compared.
    return RawExchange(listener->Port(), RawRequest("GET", "/api/ready", listener->Port(),
                                                    {{"X-Vezed-Token", first}, {"X-Vezed-Token", second}}));
  };
  EXPECT_EQ(twice("wrong", token).status, 403);
  EXPECT_EQ(twice(token, "wrong").status, 200);

  auto ok = get("/api/state");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Cache-Control"), "no-store");
  expectSecurityHeaders(*ok);
}

TEST_F(ServerHTTP, ThePageCarriesTheTokenTheVersionAndTheNativeFlag) {
  // The token is 48 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(server->Token, std::regex("[0-9a-f]{48}")));
  // "/" appears twice, so a second request must get the same filled page.
  for (const char* path : {"/", "/index.html", "/"}) {
    SCOPED_TRACE(path);
    auto r = client->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    expectSecurityHeaders(*r);
    // The page is the carried index.html with the token, a false native flag and the rig's version
    // filled in.
    EXPECT_EQ(r->body, desktop::FillPage(*desktop::WebFile("index.html"), server->Token, false, "0.4.1"));
    EXPECT_NE(r->body.find("content=\"" + server->Token + "\""), std::string::npos);
    EXPECT_NE(r->body.find("content=\"false\""), std::string::npos);
    EXPECT_NE(r->body.find("content=\"0.4.1\""), std::string::npos);
    EXPECT_EQ(r->body.find("__TOKEN__"), std::string::npos);
    EXPECT_EQ(r->body.find("__NATIVE__"), std::string::npos);
    EXPECT_EQ(r->body.find("__VERSION__"), std::string::npos);
  }
  // Rebuilt with a ChooseDir function; the native flag then reads true.
  remake({.ChooseDir = [](const std::string&, const std::string&) -> util::Result<std::string> { return ""; }});
  auto native = client->Get("/");
  ASSERT_TRUE(native);
  EXPECT_NE(native->body.find("content=\"true\""), std::string::npos);

  // HEAD gives the page's status and headers with an empty body.
  auto head = client->Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/html; charset=utf-8");
  expectSecurityHeaders(*head);

  // The page and carried files take GET and HEAD only.
  expectPlain(client->Post("/index.html", "", "text/plain"), 405, "Method not allowed");
  expectPlain(client->Delete("/app.js"), 405, "Method not allowed");
}

TEST(ServerToken, EveryServerDrawsItsOwn) {
  std::set<std::string> seen;
  // Eight servers, each with its own folder and store; set::insert returns false on a repeated
  // token.
  for (int i = 0; i < 8; i++) {
    testimage::TempDir dir;
    auto store = settings::Open((dir / "state").string());
    ASSERT_TRUE(store.has_value());
    syncer::Manager sync(nullptr);
    flasher::Manager flash(std::make_shared<flashertest::FakeRunner>());
    auto s = desktop::New({.Settings = **store, .Sync = sync, .Flash = flash}, {.Version = "0.4.1"});
    EXPECT_TRUE(std::regex_match(s->Token, std::regex("[0-9a-f]{48}")));
    EXPECT_TRUE(seen.insert(s->Token).second);
  }
}

TEST(ServerPage, PlaceholdersAreReplacedInOnePass) {
  // A single pass: a replacement is never scanned again, so the token "__VERSION__" stays literal
  // instead of becoming the version.
  EXPECT_EQ(desktop::FillPage("a__TOKEN__b__NATIVE__c__VERSION__d__TOKEN__", "__VERSION__", true, "__NATIVE__"),
            "a__VERSION__btruec__NATIVE__d__VERSION__");
  // "__TOKEN_ " lacks its last underscore and stays; in "___TOKEN__" the match starts at the
  // second underscore, leaving "_" before "t".
  EXPECT_EQ(desktop::FillPage("__TOKEN_ ___TOKEN__", "t", false, "v"), "__TOKEN_ _t");
}

TEST_F(ServerHTTP, TheCarriedFilesAreServedLikeStaticFiles) {
  const std::string js(*desktop::WebFile("app.js"));
  auto r = client->Get("/app.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, js);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
  // rfind at 0 tests for a prefix, so a charset parameter after the type still passes.
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/javascript", 0), 0u) << r->get_header_value("Content-Type");
  expectSecurityHeaders(*r);
  std::string etag = r->get_header_value("ETag");
  EXPECT_FALSE(etag.empty());

  auto css = client->Get("/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  auto svg = client->Get("/logo.svg");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->get_header_value("Content-Type"), "image/svg+xml");

  // Range bytes are inclusive: 2-9 is eight bytes, substr(2, 8), and Content-Range gives the
  // file's full size.
  auto part = client->Get("/app.js", {{"Range", "bytes=2-9"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, js.substr(2, 8));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 2-9/" + std::to_string(js.size()));

  // Sending back the file's own ETag yields 304 with no body.
  auto same = client->Get("/app.js", {{"If-None-Match", etag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");

  auto head = client->Head("/app.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // HEAD reports the full length with no body.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(js.size()));

  // Lookup is exact: case, a trailing slash, a doubled slash, a folder prefix or a near name all
  // miss.
  for (const char* path : {"/missing.js", "/web/app.js", "/APP.JS", "/app.js/", "//app.js", "/index.htm"}) {
    SCOPED_TRACE(path);
    auto miss = client->Get(path);
    expectPlain(miss, 404, "404 page not found");
    // A miss is marked no-cache like a hit.
    EXPECT_EQ(miss->get_header_value("Cache-Control"), "no-cache");
  }
}

TEST_F(ServerHTTP, MalformedPathsAreRefusedBeforeAnyLookup) {
  // A NUL escape, a non-hex escape and a lone trailing percent; each goes out raw so the target
  // reaches the server as written.
  for (const char* target : {"/app%00.js", "/media/vovud/p/cover%00.png", "/app%zz.js", "/api/state%", "/%"}) {
    SCOPED_TRACE(target);
    RawResponse r =
        RawExchange(listener->Port(), RawRequest("GET", target, listener->Port(), {{"X-Vezed-Token", server->Token}}));
    ASSERT_TRUE(r.ok);
    // They get the same 404 as a missing file, with the security headers.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Security-Policy"), kCSP);
  }
  // A well-formed escape is decoded.
  auto r = client->Get("/app%2Ejs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerHTTP, PicturesComeFromTheLibraryFolder) {
  const std::string picture = "\x89PNG\r\n\x1a\nnot really a picture, but the name decides";
  for (const char* path : {"/media/vovud/p1/cover.png", "/media/avatars/a.png"}) {
    // With no library folder set, even picture paths are 404.
    expectPlain(client->Get(path), 404, "404 page not found");  // no library folder
  }
  fs::path lib = useLibrary(TestIndex({TestPlay(1, "p1")}));
  put(lib / "vovud/p1/cover.png", picture);
  put(lib / "vovud/p1/gallery/1.webp", "RIFF....WEBP");
  put(lib / "avatars/a.png", picture);
  put(lib / "vovud/p1/firmware.bin", "firmware");
  // A folder named like a picture, used below to show only regular files are served.
  fs::create_directories(lib / "vovud/p1/folder.png");

  for (const char* path : {"/media/vovud/p1/cover.png", "/media/avatars/a.png"}) {
    SCOPED_TRACE(path);
    auto r = client->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, picture);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    // Pictures are marked no-cache and carry Last-Modified, which the conditional request below
    // relies on.
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
    EXPECT_FALSE(r->get_header_value("Last-Modified").empty());
    expectSecurityHeaders(*r);
  }
  auto webp = client->Get("/media/vovud/p1/gallery/1.webp");
  ASSERT_TRUE(webp);
  EXPECT_EQ(webp->get_header_value("Content-Type"), "image/webp");

  // Any method, no token.
  auto posted = client->Post("/media/vovud/p1/cover.png", "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, picture);

  // A suffix range: bytes=-4 is the last four bytes.
  auto part = client->Get("/media/vovud/p1/cover.png", {{"Range", "bytes=-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, picture.substr(picture.size() - 4));

  auto cover = client->Get("/media/vovud/p1/cover.png");
  // The picture's own Last-Modified gives 304.
  auto unchanged =
      client->Get("/media/vovud/p1/cover.png", {{"If-Modified-Since", cover->get_header_value("Last-Modified")}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);

  // Refused: a folder, a missing file, a non-picture extension, a file at the media root, a
  // dot-dot step, the bare prefix and a play folder.
  for (const char* path : {"/media/vovud/p1/folder.png", "/media/vovud/p1/missing.png", "/media/vovud/p1/firmware.bin",
                           "/media/index.json", "/media/vovud/../index.json", "/media/", "/media/vovud/p1"}) {
    SCOPED_TRACE(path);
    expectPlain(client->Get(path), 404, "404 page not found");
  }
}

// Whoever can write into the library can plant links there; a picture is served only when no
// element of its path inside the library is one. The library folder itself may be a link.
TEST_F(ServerHTTP, PicturesAreNeverReachedThroughALinkInTheLibrary) {
  const std::string picture = "\x89PNG\r\n\x1a\nthe library's own";
  fs::path lib = useLibrary(TestIndex({TestPlay(1, "p1")}));
  put(lib / "vovud/p1/cover.png", picture);
  const fs::path outside = scratch / "outside";
  put(outside / "secret.png", "\x89PNG\r\n\x1a\nsomeone else's");
  put(outside / "p2/cover.png", "\x89PNG\r\n\x1a\nsomeone else's");
  put(outside / "avatars/a.png", "\x89PNG\r\n\x1a\nsomeone else's");
  put(scratch / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
  // x.png and y.png link out of the library, and z.png links to a picture inside it; all three are
  // refused, so any link in the path is enough.
  fs::create_symlink(scratch / "passwd", lib / "vovud/p1/x.png");
  fs::create_symlink(outside / "secret.png", lib / "vovud/p1/y.png");
  fs::create_symlink(lib / "vovud/p1/cover.png", lib / "vovud/p1/z.png");
  // Linked play and avatar folders are refused too, whatever they hold.
  fs::create_directory_symlink(outside / "p2", lib / "vovud/p2");
  fs::create_directory_symlink(outside / "avatars", lib / "avatars");
  for (const char* path : {"/media/vovud/p1/x.png", "/media/vovud/p1/y.png", "/media/vovud/p1/z.png",
                           "/media/vovud/p2/cover.png", "/media/avatars/a.png"}) {
    SCOPED_TRACE(path);
    expectPlain(client->Get(path), 404, "404 page not found");
  }

  // A library folder reached through a link of the user's is served as usual.
  fs::create_directory_symlink(lib, scratch / "library-link");
  // The library folder itself is a link; pictures under it are served.
  setLibraryDir((scratch / "library-link").string());
  auto r = client->Get("/media/vovud/p1/cover.png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, picture);
  // A link inside the library is still refused through the linked folder.
  expectPlain(client->Get("/media/vovud/p1/x.png"), 404, "404 page not found");
}

TEST_F(ServerHTTP, AnyMethodAndAnyBodyGetTheServersOwnAnswer) {
  const std::string picture = "\x89PNG\r\n\x1a\nnot really a picture";
  fs::path lib = useLibrary(TestIndex({TestPlay(1, "p1")}));
  put(lib / "vovud/p1/cover.png", picture);
  const std::string boundary = "----b0undary";
  const std::string multipart = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\n/tmp/x\r\n--" + boundary +
                                "--\r\n";
  const std::string token = server->Token;
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    // Compared by starts_with, so a JSON error needs only its code prefix.
    std::string want;  // the body, or its start for JSON
  } cases[] = {
      {"multipart with the token", "POST", "/api/library/set",
       {{"X-Vezed-Token", token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}}, multipart, 400,
       "{\"code\":\"request\""},
      {"multipart without the token", "POST", "/api/library/set",
       {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, multipart, 403, "Forbidden\n"},
      {"multipart to a picture", "POST", "/media/vovud/p1/cover.png",
       {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, multipart, 200, picture},
      {"an unknown method on the page", "FOO", "/", {}, "", 405, "Method not allowed\n"},
      {"PROPFIND on a static file", "PROPFIND", "/app.js", {}, "", 405, "Method not allowed\n"},
      {"PROPFIND on a picture", "PROPFIND", "/media/vovud/p1/cover.png", {}, "", 200, picture},
      {"an unknown method on the API", "FOO", "/api/state", {{"X-Vezed-Token", token}}, "", 405,
       "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    // A length is sent only with a body, so bodiless cases carry no Content-Length.
    if (!c.body.empty()) headers.emplace_back("Content-Length", std::to_string(c.body.size()));
    RawResponse r = RawExchange(listener->Port(), RawRequest(c.method, c.path, listener->Port(), headers) + c.body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Security-Policy"), kCSP);
  }
}

TEST_F(ServerHTTP, TheAPIRoutesByMethodAndWholePath) {
  // Methods other than GET and POST on a known endpoint get 405, still no-store; a HEAD answer has
  // no body, so its text is not checked.
  for (const char* method : {"PUT", "HEAD", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    RawResponse r =
        RawExchange(listener->Port(), RawRequest(method, "/api/state", listener->Port(),
                                                 {{"X-Vezed-Token", server->Token}, {"Content-Length", "0"}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 405);
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "Method not allowed\n");
    }
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  // A POST endpoint under GET, another case, a trailing slash, the bare prefix or an extra segment
  // is 404, not 405.
  for (const char* path : {"/api/flash/reset", "/api/State", "/api/state/", "/api/", "/api/catalog/x"}) {
    SCOPED_TRACE(path);
    expectPlain(get(path), 404, "404 page not found");
  }
  // A GET endpoint under POST is 404 as well; only an unsupported method gives 405.
  expectPlain(post("/api/state", "{}"), 404, "404 page not found");
  expectPlain(post("/api/no-such", "{}"), 404, "404 page not found");
}

TEST_F(ServerHTTP, ABrokenBodyIsARequestErrorWhateverThePath) {
  struct Case {
    std::string body;
    std::string path;
  } cases[] = {
      {"{", "/api/flash/reset"},
      {"{", "/api/no-such"},
      {"[]", "/api/flash/reset"},
      {"\"text\"", "/api/flash/reset"},
      {"null", "/api/flash/reset"},
      {"{\"slug\":5}", "/api/flash/reset"},
      {"{\"fullBackup\":\"yes\"}", "/api/restore/start"},
      {"{\"language\":[\"zh\"]}", "/api/settings"},
      {"{\"dir\":", "/api/no-such"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " to " + c.path);
    auto r = post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["code"], "request");
    EXPECT_FALSE(j["error"].get<std::string>().empty());
    // Every JSON answer ends with a newline.
    EXPECT_EQ(r->body.back(), '\n');
  }
  // Fine bodies: empty, blanks only, unknown members, anything after the first value.
  for (const char* body : {"", "  \n", "{\"other\":[1,2]}", "{} trailing garbage {", "{\"slug\":null}"}) {
    SCOPED_TRACE(body);
    auto r = post("/api/flash/reset", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
  }
}

TEST_F(ServerHTTP, BodiesAreReadUpToOneMebibyte) {
  constexpr size_t kMiB = 1 << 20;
  // A value that does not end within the limit.
  std::string open = "{\"slug\":\"" + std::string(2 * kMiB, 'a') + "\"}";
  auto r = post("/api/flash/reset", open);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(nlohmann::json::parse(r->body)["code"], "request");

  // A value that ends inside the limit, followed by more than the limit: nothing after it is read.
  std::string early = "{\"slug\":\"x\"}" + std::string(kMiB + kMiB / 2, ' ');
  auto fine = post("/api/flash/reset", early);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);

  // Exactly at the limit.
  std::string exact = "{\"slug\":\"" + std::string(kMiB - 11, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kMiB);
  auto atLimit = post("/api/flash/reset", exact);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->status, 200);
  // One letter more is 1,048,577 bytes and is refused.
  auto over = post("/api/flash/reset", "{\"slug\":\"" + std::string(kMiB - 10, 'a') + "\"}");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
}

// An answer, with the headers every answer carries, after which the server closed the connection.
void expectAnsweredAndClosed(const RawResponse& r, int status, std::string_view bodyStart) {
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, status);
  EXPECT_TRUE(r.body.starts_with(bodyStart)) << r.body.substr(0, 60);
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Content-Security-Policy"), kCSP);
  // The server closed the connection after answering.
  EXPECT_TRUE(r.closed);
}

// Only the API reads a body, of a POST with the token, and no more of it than it takes; every
// other answer comes as soon as the header is in, and the connection goes with the rest of the
// body unread. Each body below is sent only in part.
TEST_F(ServerHTTP, OnlyTheAPIWaitsForABodyAndOnlyForWhatItReads) {
  constexpr size_t kMiB = 1 << 20;
  fs::path lib = useLibrary(TestIndex({TestPlay(1, "p1")}));
  put(lib / "vovud/p1/cover.png", "\x89PNG\r\n\x1a\npicture");
  const uint16_t port = listener->Port();
  const std::string token = "X-Vezed-Token: " + server->Token + "\r\n";
  // Each request declares 64 MiB but sends only `sent` blank bytes, so an answer shows the server
  // did not wait for the rest.
  auto partly = [&](const std::string& method, const std::string& path, const std::string& host,
                    const std::string& extra, size_t sent) {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
           "Content-Length: " + std::to_string(64 * kMiB) + "\r\n\r\n" + std::string(sent, ' ');
  };
  // The listener's own address, since another Host is refused.
  const std::string host = listener->Address();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // or its start
  } cases[] = {
      {"the API without the token", partly("POST", "/api/settings", host, "", 64 * 1024), 403, "Forbidden\n"},
      {"the API with a wrong token", partly("POST", "/api/settings", host, "X-Vezed-Token: x\r\n", 64 * 1024), 403,
       "Forbidden\n"},
      {"a wrong Host", partly("POST", "/api/settings", "attacker.example", token, 64 * 1024), 403, "Invalid Host\n"},
      {"the page", partly("GET", "/", host, "", 64 * 1024), 200, "<!doctype html>"},
      {"a carried file", partly("POST", "/app.js", host, "", 64 * 1024), 405, "Method not allowed\n"},
      {"a picture", partly("POST", "/media/vovud/p1/cover.png", host, "", 64 * 1024), 200, "\x89PNG"},
      {"an API GET", partly("GET", "/api/ready", host, token, 64 * 1024), 200, "{\"slugs\":[]"},
      {"an API POST past the API's limit", partly("POST", "/api/settings", host, token, kMiB + 64 * 1024), 400,
       "{\"code\":\"request\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectAnsweredAndClosed(RawExchange(port, c.request), c.status, c.body);
  }
}

// The answers the listener makes before the server sees a request carry the server's headers.
TEST_F(ServerHTTP, TheListenersOwnAnswersCarryTheSameHeaders) {
  using namespace std::string_literals;
  const uint16_t port = listener->Port();
  const std::string hostLine = "Host: " + listener->Address() + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string message;
  } cases[] = {
      {"a wrong Host", "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403, "Invalid Host"},
      {"a NUL in a value", "GET / HTTP/1.1\r\n" + hostLine + "X-A: b\0c\r\n\r\n"s, 400, "Bad Request"},
      {"a bare CR in a value", "GET / HTTP/1.1\r\n" + hostLine + "X-A: b\rc\r\n\r\n", 400, "Bad Request"},
      {"a bare CR in a field name", "GET / HTTP/1.1\r\n" + hostLine + "X-A\rB: c\r\n\r\n", 400, "Bad Request"},
      {"a byte past ASCII in a field name", "GET / HTTP/1.1\r\n" + hostLine + "X-\xe9: c\r\n\r\n", 400, "Bad Request"},
      {"a NUL in the target", "GET /api/st\0ate HTTP/1.1\r\n"s + hostLine + "\r\n", 400, "Bad Request"},
      {"a bare CR in the method", "PO\rST /api/settings HTTP/1.1\r\n" + hostLine + "\r\n", 400, "Bad Request"},
      {"two different lengths", "POST /api/settings HTTP/1.1\r\n" + hostLine +
           "Content-Length: 2\r\nContent-Length: 20\r\n\r\n{}", 400, "Bad Request"},
      {"a coding other than chunked", "POST /api/settings HTTP/1.1\r\n" + hostLine +
           "Transfer-Encoding: gzip\r\n\r\n", 501, "Not Implemented"},
      {"a header past 32 KiB", "GET / HTTP/1.1\r\n" + hostLine + "X-Pad: " + std::string(40 * 1024, 'a') + "\r\n\r\n",
       431, "Request Header Fields Too Large"},
      {"a request line past 32 KiB", "GET /" + std::string(40 * 1024, 'a') + " HTTP/1.1\r\n" + hostLine + "\r\n", 414,
       "URI Too Long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = RawExchange(port, c.request);
    expectAnsweredAndClosed(r, c.status, c.message);
    // The body is exactly the message plus a newline, as plain text with a single Content-Length.
    EXPECT_EQ(r.body, c.message + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Count("Content-Length"), 1u);
  }
}

// A page of another site finds the port by what loads, and then learns which plays the library
// holds from which pictures load: what a browser marks as loaded by another origin's page is
// refused. The page's own requests, a person opening the address, and programs that are not
// browsers are served as before.
TEST_F(ServerHTTP, PicturesAndFilesLoadedByAnotherSitesPageAreRefused) {
  const std::string picture = "\x89PNG\r\n\x1a\npicture";
  fs::path lib = useLibrary(TestIndex({TestPlay(1, "p1")}));
  put(lib / "vovud/p1/cover.png", picture);
  struct Marks {
    std::string site, mode;  // "" leaves the header out
    bool refused;
  } marks[] = {
      {"cross-site", "no-cors", true},    {"same-site", "no-cors", true},   {"cross-site", "cors", true},
      {"same-site", "same-origin", true}, {"cross-site", "", true},         {"cross-site", "navigate", false},
      {"same-site", "navigate", false},   {"none", "navigate", false},      {"none", "no-cors", false},
      {"same-origin", "no-cors", false},  {"same-origin", "cors", false},   {"", "no-cors", false},
      {"", "", false},
  };
  // Missing paths are included: a marked request gets 403 even for a missing file, so another page
  // cannot tell present from absent.
  for (const char* path : {"/media/vovud/p1/cover.png", "/media/vovud/p1/missing.png", "/logo.svg", "/app.js",
                           "/missing.js", "/", "/index.html"}) {
    for (const auto& m : marks) {
      SCOPED_TRACE(std::string(path) + " site " + m.site + " mode " + m.mode);
      httplib::Headers h;
      if (!m.site.empty()) h.emplace("Sec-Fetch-Site", m.site);
      if (!m.mode.empty()) h.emplace("Sec-Fetch-Mode", m.mode);
      auto r = client->Get(path, h);
      ASSERT_TRUE(r);
      if (m.refused) {
        expectPlain(r, 403, "Forbidden");
        continue;
      }
      // Served paths give 200, or 404 when the name has "missing" in it.
      EXPECT_EQ(r->status, std::string_view(path).find("missing") == std::string_view::npos ? 200 : 404);
    }
  }
  // The API keeps to its token, whatever the marks.
  auto api = client->Get("/api/ready", {{"X-Vezed-Token", server->Token}, {"Sec-Fetch-Site", "cross-site"},
                                        {"Sec-Fetch-Mode", "cors"}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
}

}  // namespace
}  // namespace desktoptest
