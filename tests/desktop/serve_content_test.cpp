// Serving content through the handler directly: the shared range and conditional table over
// memory and over a file, plus the cases only the handler sees.
#include "desktop/http/serve_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "image_builder.h"
#include "serve_cases.h"

namespace {

namespace fs = std::filesystem;
using desktop::Request;
using desktop::Response;
using desktoptest::kContent;
using desktoptest::kName;

// Opens p in binary mode, so an existing file is replaced. The temporary stream closes at the end
// of the statement, so every byte is on disk before the next line opens the file.
void put(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// The body as a transport would send it, read in small pieces to cross every segment edge.
util::Result<std::string> drain(Response& res) {
  // Content served from memory leaves no stream, and its whole answer already sits in res.body, so
  // that is returned as it stands.
  if (!res.stream) return res.body;
  std::string out;
  char buf[7];
  while (true) {
    // TRY returns a failed read from drain at once, so a stream error reaches the caller as a
    // failed result rather than as a short body.
    size_t n = TRY(res.stream->Read(buf));
    // A read that yields zero bytes marks the end of the stream.
    if (n == 0) break;
    out.append(buf, n);
  }
  // Reading to the end must produce exactly the size the stream promised. A stream that stops
  // short without reporting an error is still caught here.
  if (out.size() != res.stream->Size()) return util::Fail(util::Error::New("size differs from what was read"));
  return out;
}

// Keeps the response together with its drained body, so a test can check the headers and the bytes
// side by side.
struct Served {
  Response res;
  std::string body;
};

// Builds a request for "/" plus the name, with the given header fields, and runs ServeContent. It
// then drains the body the way a transport would. A drain failure is recorded as a test failure
// and leaves body empty.
Served serve(const std::string& method, const desktoptest::Fields& headers, const std::string& etag,
             std::shared_ptr<const desktop::Content> content, std::string_view name = kName,
             util::Time modTime = desktoptest::ModTime()) {
  Request req(method, "/" + std::string(name));
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  Served s;
  // The validator goes on the response before ServeContent runs, as ServeCase::etag describes. The
  // conditional fields of the request are judged against it.
  if (!etag.empty()) s.res.headers.Set("ETag", etag);
  desktop::ServeContent(req, s.res, name, modTime, std::move(content));
  auto body = drain(s.res);
  EXPECT_TRUE(body.has_value()) << body.error().Message();
  if (body) s.body = *body;
  // A HEAD answer carries headers only, so no stream may be left for the transport to send.
  if (method == "HEAD") {
    EXPECT_EQ(s.res.stream, nullptr);
  }
  return s;
}

// The parameter is false to serve kContent from memory and true to serve it from a file holding
// the same bytes. Both content sources must pass the same table.
class ServeContentTable : public ::testing::TestWithParam<bool> {};

TEST_P(ServeContentTable, AnswersEveryCase) {
  testimage::TempDir dir;
  std::shared_ptr<const desktop::Content> content = desktop::StaticContent(kContent);
  if (GetParam()) {
    put(dir / "photo.webp", kContent);
    // The file is opened only after put has closed it, so its size and bytes match the memory
    // case.
    auto opened = desktop::OpenRegularFile((dir / "photo.webp").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    content = opened->content;
  }
  // Each case gets a fresh Response, so a validator or status from one case cannot leak into the
  // next.
  for (const auto& c : desktoptest::ServeCases()) {
    SCOPED_TRACE(c.name);
    Served s = serve(c.method, c.request, c.etag, content);
    // The header lookup is passed as a function, so ExpectServed can check this Response and a
    // listener's reply the same way.
    desktoptest::ExpectServed(
        c, s.res.status, [&](std::string_view n) { return s.res.headers.Get(n); }, s.body);
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, ServeContentTable, ::testing::Values(false, true));

TEST(ServeContent, MalformedRangesAreRefusedAndOtherUnitsIgnored) {
  auto content = desktop::StaticContent(kContent);
  // Reversed bounds, letters, an empty list, and a list with one bad member all refuse the whole
  // Range. None of them is partly honoured.
  for (std::string range : {"bytes=5-2", "bytes=abc", "bytes=", "bytes=0-1,x"}) {
    SCOPED_TRACE(range);
    Served s = serve("GET", {{"Range", range}}, "", content);
    EXPECT_EQ(s.res.status, 416);
    // An unsatisfiable answer states the full length in Content-Range: 100 here, the size of
    // kContent.
    EXPECT_EQ(s.res.headers.Get("Content-Range"), "bytes */100");
    EXPECT_EQ(s.body, "invalid range\n");
  }
  // A unit other than bytes is not an error. The field is ignored and the whole content goes out
  // with 200.
  Served s = serve("GET", {{"Range", "items=0-5"}}, "", content);
  EXPECT_EQ(s.res.status, 200);
  EXPECT_EQ(s.body, kContent);
}

TEST(ServeContent, TypeFromExtensionElseFromTheFirstBytes) {
  // The name "avatar" below has no extension, so only these leading bytes can yield image/png.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    std::string preset;
    std::string want;
  } cases[] = {
      {"app.js", "let x;", "", "text/javascript; charset=utf-8"},
      {"avatar", png, "", "image/png"},
      {"notes", "plain words", "", "text/plain; charset=utf-8"},
      {"blob.bin", std::string("\x01\x02\x03", 3), "", "application/octet-stream"},
      // A type the caller chose stands, even against the extension.
      {"app.js", "x", "application/x-custom", "application/x-custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req("GET", "/" + c.name);
    Response res;
    // A preset type is left in place. The Values check below shows that ServeContent did not add a
    // second Content-Type.
    if (!c.preset.empty()) res.headers.Set("Content-Type", c.preset);
    desktop::ServeContent(req, res, c.name, {}, desktop::StaticContent(c.bytes));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), c.want);
    EXPECT_EQ(res.headers.Values("Content-Type").size(), 1u);
    // Sniffing only peeks; the whole content is still served.
    auto body = drain(res);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.bytes);
  }
}

TEST(ServeContent, AnUnknownTimeGivesNoLastModifiedAndNoDateConditions) {
  auto content = desktop::StaticContent(kContent);
  // Both a default Time and one set to the clock's epoch count as an unknown modification time.
  for (util::Time t : {util::Time(), util::Time(util::Time::Clock::time_point{})}) {
    // With no known time, the If-Modified-Since date cannot be compared, so the full 200 answer is
    // sent instead of 304.
    Served s = serve("GET", {{"If-Modified-Since", desktoptest::ModTimeText(0)}}, "", content, kName, t);
    EXPECT_EQ(s.res.status, 200);
    EXPECT_FALSE(s.res.headers.Has("Last-Modified"));
    // A date in If-Range likewise needs a known time. Without one the Range is dropped and the
    // whole content comes back with 200, not 206.
    Served r = serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", desktoptest::ModTimeText(0)}}, "", content, kName, t);
    EXPECT_EQ(r.res.status, 200);
  }
}

TEST(ServeContent, EmptyContent) {
  auto empty = desktop::StaticContent("");
  Served s = serve("GET", {}, "", empty, "empty.txt");
  EXPECT_EQ(s.res.status, 200);
  EXPECT_EQ(s.res.headers.Get("Content-Length"), "0");
  EXPECT_EQ(s.body, "");
  // On empty content even bytes=0-0 cannot be met, because no byte 0 exists. The refusal reports a
  // length of 0.
  Served r = serve("GET", {{"Range", "bytes=0-0"}}, "", empty, "empty.txt");
  EXPECT_EQ(r.res.status, 416);
  EXPECT_EQ(r.res.headers.Get("Content-Range"), "bytes */0");
}

TEST(ServeContent, AnEmbeddedFileWithAHashTagAnswers304) {
  const std::string js = "console.log(1);\n";
  // The tag depends only on the bytes: the same input gives the same tag, and one added space
  // changes it.
  std::string tag = desktop::ContentETag(js);
  EXPECT_EQ(tag, desktop::ContentETag(js));
  EXPECT_NE(tag, desktop::ContentETag(js + " "));
  // A quoted tag: 32 characters between the two quote marks.
  ASSERT_EQ(tag.size(), 34u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');

  // Passing {} as the modification time leaves the ETag as the only validator, so the 304 below
  // comes from If-None-Match alone.
  Served first = serve("GET", {}, tag, desktop::StaticContent(js), "app.js", {});
  EXPECT_EQ(first.res.status, 200);
  EXPECT_EQ(first.res.headers.Get("ETag"), tag);
  // Sends back the tag the first answer carried, as a client revalidating its copy would.
  Served again = serve("GET", {{"If-None-Match", first.res.headers.Get("ETag")}}, tag, desktop::StaticContent(js),
                       "app.js", {});
  EXPECT_EQ(again.res.status, 304);
  EXPECT_EQ(again.body, "");
}

TEST(ServeContent, AFileIsStreamedNotLoaded) {
  testimage::TempDir dir;
  // 20 << 20 is 20,971,520 bytes.
  const uint64_t size = 20 << 20;
  {
    platform::Fd fd(::open((dir / "big.png").c_str(), O_WRONLY | O_CREAT, 0644));
    // ftruncate sets the size without writing any data, and the Fd closes at the brace.
    ASSERT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(size)), 0);
  }
  auto opened = desktop::OpenRegularFile((dir / "big.png").string());
  ASSERT_TRUE(opened.has_value());
  Request req("GET", "/big.png");
  Response res;
  desktop::ServeContent(req, res, "big.png", opened->modTime, opened->content);
  EXPECT_EQ(res.status, 200);
  // An empty body alongside a stream shows that the file is read while sending rather than copied
  // into memory first.
  EXPECT_TRUE(res.body.empty());
  ASSERT_NE(res.stream, nullptr);
  EXPECT_EQ(res.stream->Size(), size);
  EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(size));
}

TEST(ServeContent, AFileThatShrinksUnderwayFailsTheBody) {
  testimage::TempDir dir;
  put(dir / "p.webp", kContent);
  auto opened = desktop::OpenRegularFile((dir / "p.webp").string());
  ASSERT_TRUE(opened.has_value());
  // The file is truncated after OpenRegularFile has seen 100 bytes but before serving.
  // Content-Length therefore still says 100 while only 50 bytes remain.
  ASSERT_EQ(::truncate((dir / "p.webp").c_str(), 50), 0);
  Request req("GET", "/p.webp");
  Response res;
  desktop::ServeContent(req, res, "p.webp", opened->modTime, opened->content);
  ASSERT_EQ(res.headers.Get("Content-Length"), "100");
  auto body = drain(res);
  // Draining fails instead of returning 50 bytes, so a transport would not pass off a short body
  // as complete.
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Message(), "content ended 50 bytes early");
}

TEST(OpenRegularFile, OnlyRegularFilesAndNeverWaitsOnAPipe) {
  testimage::TempDir dir;
  put(dir / "a.png", "xyz");
  fs::create_directory(dir / "folder");
  // A FIFO opened for reading normally blocks until a writer appears. This test finishing at all
  // shows that OpenRegularFile does not wait on one.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);

  auto ok = desktop::OpenRegularFile((dir / "a.png").string());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->content->Size(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.png").c_str(), &st), 0);
  // The modification time keeps the nanoseconds of st_mtim and is not rounded to whole seconds.
  EXPECT_EQ(ok->modTime.Point().time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));

  for (const char* name : {"folder", "pipe.png"}) {
    auto got = desktop::OpenRegularFile((dir / name).string());
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(got.error().Is(desktop::ErrNotRegularFile)) << got.error().Message();
  }
  auto missing = desktop::OpenRegularFile((dir / "missing.png").string());
  ASSERT_FALSE(missing.has_value());
  // A missing file is reported as "open <path>: " followed by the system's error text.
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing.png").string() + ": No such file or directory");
}

}  // namespace
