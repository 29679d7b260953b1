// The loopback listener with a real client: what the wire carries must be exactly what the
// handler answered (no second range pass, no compression), the Host check, bodies and their
// limits, and many clients at once.
#include "desktop/http/loopback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desktop/http/serve_content.h"
#include "image_builder.h"
#include "raw_client.h"
#include "refuse_threads.h"
#include "serve_cases.h"
#include "util/guard.h"

namespace {

namespace fs = std::filesystem;
using desktop::Request;
using desktop::Response;
using desktoptest::RawExchange;
using desktoptest::RawRequest;
using desktoptest::RawResponse;

// One mebibyte, 1 << 20 = 1048576 bytes, is the body limit /echo sets, which is why the "exactly
// the limit" case expects "read 1048576".
constexpr size_t kMiB = 1 << 20;

// Answers the test paths; counts the requests that reach it.
class Rig {
 public:
  // Writes the test content into a fresh temp dir and stamps it with the shared ModTime, so the
  // Last-Modified and conditional cases in serve_cases match this file. big.png becomes a 20 MiB
  // file of zero bytes made by ftruncate. The listener starts on port 0, so the system picks a
  // free port, and every request goes to handle.
  Rig() {
    std::ofstream(dir_ / "photo.webp", std::ios::binary) << desktoptest::kContent;
    // The time point becomes one nanosecond count so it can be split into a timespec's seconds and
    // nanoseconds; ModTime carries half a second, so tv_nsec comes out as 500000000.
    auto ns = desktoptest::ModTime().Point().time_since_epoch() / std::chrono::nanoseconds(1);
    // utimensat takes two entries, access time then modification time, and both get the same value
    // here.
    timespec mtime[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (dir_ / "photo.webp").c_str(), mtime, 0), 0);
    {
      // The block confines the descriptor to the file setup; 20 << 20 is 20 MiB, far more than the
      // client in AClientLeavingMidBodyLeavesTheListenerServing reads before it hangs up.
      platform::Fd fd(::open((dir_ / "big.png").c_str(), O_WRONLY | O_CREAT, 0644));
      EXPECT_EQ(::ftruncate(fd.Get(), 20 << 20), 0);
    }
    // The callback captures this and runs on listener threads, so every handler call works on this
    // Rig's state.
    auto lb = desktop::Loopback::Start(0, [this](Request& req, Response& res) { handle(req, res); });
    EXPECT_TRUE(lb.has_value()) << lb.error().Message();
    // lb_ is only set when Start succeeded.
    if (lb) lb_ = std::move(*lb);
  }

  uint16_t Port() const { return lb_->Port(); }
  desktop::Loopback& Listener() { return *lb_; }
  int Calls() const { return calls_; }
  // Under the lock, builds a fresh Request from the copied method and target, because handler
  // threads overwrite last_ on every call; only those two fields are carried over.
  Request LastRequest() {
    std::lock_guard lock(mu_);
    return Request(last_.method, last_.target);
  }
  bool LastPathValid() {
    std::lock_guard lock(mu_);
    return last_.pathValid;
  }

  // Requests to /wait block until this many are inside the handler together.
  void ExpectTogether(int n) { together_ = n; }

 private:
  // Records each request before routing, so requests the handler turns down for a bad path still
  // show in LastRequest. The two files go through ServeContent, /echo reads and counts the body,
  // /info echoes the request, /wait meets other requests, /throw throws, and any other path gets
  // 404.
  void handle(Request& req, Response& res) {
    // Counted before any check, so Calls includes requests the handler rejects but never those the
    // listener refuses on its own.
    ++calls_;
    {
      std::lock_guard lock(mu_);
      last_.method = req.method;
      last_.target = req.target;
      last_.pathValid = req.pathValid;
    }
    // pathValid false means the listener could not decode the path, for example a NUL or a broken
    // escape; such a request gets 404 without any file lookup.
    if (!req.pathValid) return desktop::Reject(res, 404, "404 page not found");
    if (req.path == "/photo.webp" || req.path == "/big.png") {
      // substr(1) drops the leading slash, so /photo.webp is opened as photo.webp inside the temp
      // dir.
      auto opened = desktop::OpenRegularFile((dir_ / req.path.substr(1)).string());
      if (!opened) return desktop::Reject(res, 404, "404 page not found");
      // X-Test-ETag lets each case choose the ETag the response carries, so the If-None-Match,
      // If-Match and If-Range cases compare against a known validator.
      if (req.headers.Has("X-Test-ETag")) res.headers.Set("ETag", req.headers.Get("X-Test-ETag"));
      return desktop::ServeContent(req, res, req.path.substr(1), opened->modTime, opened->content);
    }
    if (req.path == "/echo") {
      // The limit is set before reading; once the body passes 1 MiB, Read fails and its message is
      // answered as a 400, which the body tests expect as "error: request body too large".
      req.body.Limit(kMiB);
      size_t total = 0;
      char buf[8192];
      while (true) {
        // Read gives the count of bytes read, 0 at the end of the body, or an error.
        auto n = req.body.Read(buf);
        if (!n) return desktop::Reject(res, 400, "error: " + n.error().Message());
        if (*n == 0) break;
        total += *n;
      }
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      // Only the byte count is reported, for example "read 5" for "hello".
      res.Write("read " + std::to_string(total));
      return;
    }
    if (req.path == "/info") {
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      // The first line repeats the method and the target as received, query included; tests match
      // it with starts_with.
      res.Write(req.method + " " + req.target + "\n");
      // One "Name: value" line per header, so tests can look for headers the client sent and for
      // any the listener might add.
      for (const auto& [k, v] : req.headers.All()) res.Write(k + ": " + v + "\n");
      res.Write(std::string(2000, '.'));  // worth compressing, if anything were to compress it
      return;
    }
    // Each arrival increments inside_ and wakes the other waiters, then waits up to 30 s until
    // together_ requests have entered; on a timeout it answers "alone". inside_ never goes down,
    // so once the count is met, every later /wait returns at once.
    if (req.path == "/wait") {
      std::unique_lock lock(mu_);
      ++inside_;
      cv_.notify_all();
      bool met = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ >= together_; });
      res.Write(met ? "together" : "alone");
      return;
    }
    // Lets a test see how the listener handles an exception thrown out of the handler.
    if (req.path == "/throw") throw std::runtime_error("boom");
    desktop::Reject(res, 404, "404 page not found");
  }

  // Holds photo.webp and big.png for the handler to open.
  testimage::TempDir dir_;
  std::unique_ptr<desktop::Loopback> lb_;
  // Atomic because handlers run on several listener threads at once.
  std::atomic<int> calls_{0};
  // Guards last_ and inside_, and is the mutex cv_ waits with.
  std::mutex mu_;
  std::condition_variable cv_;
  // The fields of the most recent request, copied out of the handler under mu_.
  struct {
    std::string method, target;
    bool pathValid = false;
  } last_;
  // inside_ counts every /wait entry so far, and together_ is how many a waiter needs; the default
  // of 1 lets a lone /wait answer at once.
  int inside_ = 0;
  int together_ = 1;
};

// Port 0 asked for any free port; Address must name the port actually bound, in host:port form.
TEST(Loopback, AddressIsTheBoundLoopbackPort) {
  Rig rig;
  EXPECT_NE(rig.Port(), 0);
  EXPECT_EQ(rig.Listener().Address(), "127.0.0.1:" + std::to_string(rig.Port()));
}

// Runs every shared ServeCase over a real socket, so what ServeContent produced must arrive
// unchanged. Each response has at most one Content-Length and one Content-Range, a Content-Type
// except on 304 and 412, and no Content-Encoding even though the client offers gzip.
TEST(Loopback, ServesTheRangeAndConditionalTableExactly) {
  Rig rig;
  for (const auto& c : desktoptest::ServeCases()) {
    SCOPED_TRACE(c.name);
    desktoptest::Fields headers = c.request;
    // An empty etag means the request has no X-Test-ETag, so the response carries no ETag.
    if (!c.etag.empty()) headers.emplace_back("X-Test-ETag", c.etag);
    // A client that offers compression still gets the bytes as the handler sent them.
    headers.emplace_back("Accept-Encoding", "gzip, deflate, br");
    RawResponse r = RawExchange(rig.Port(), RawRequest(c.method, "/photo.webp", rig.Port(), headers));
    ASSERT_TRUE(r.ok);
    desktoptest::ExpectServed(
        c, r.status, [&](std::string_view n) { return r.Header(n); }, r.body);
    EXPECT_LE(r.Count("Content-Length"), 1u);
    EXPECT_LE(r.Count("Content-Range"), 1u);
    // 304 and 412 must carry no Content-Type, and every other status exactly one.
    EXPECT_EQ(r.Count("Content-Type"), c.status == 304 || c.status == 412 ? 0u : 1u);
    EXPECT_EQ(r.Header("Content-Encoding"), "");
  }
}

// HEAD /echo runs the same handler as GET, which writes "read 0", 6 bytes; the listener must keep
// that length in Content-Length but send no body.
TEST(Loopback, HeadCarriesTheLengthButNoBody) {
  Rig rig;
  RawResponse get = RawExchange(rig.Port(), RawRequest("GET", "/echo", rig.Port()));
  RawResponse head = RawExchange(rig.Port(), RawRequest("HEAD", "/echo", rig.Port()));
  ASSERT_TRUE(get.ok && head.ok);
  EXPECT_EQ(get.body, "read 0");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), "6");
  EXPECT_EQ(head.Header("Content-Type"), "text/plain; charset=utf-8");
}

// Only the exact bound address passes. Each of these is answered 403 before the handler runs, for
// every method: a host name, a missing or wrong port, a port with a leading zero, another host, a
// repeated Host line, or no Host line.
TEST(Loopback, TheHostMustBeTheListenerAddressExactly) {
  Rig rig;
  std::string port = std::to_string(rig.Port());
  struct Case {
    std::string hostLines;  // raw header lines
    bool served;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: 127.0.0.1:" + std::to_string(rig.Port() + 1) + "\r\n", false},
      {"Host: 127.0.0.1:0" + port + "\r\n", false},
      {"Host: evil.example\r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "POST", "DELETE", "OPTIONS"}) {
      SCOPED_TRACE(method + " " + c.hostLines);
      int before = rig.Calls();
      // Built by hand rather than with RawRequest, so the Host lines can be missing, doubled or
      // malformed.
      std::string req = method + " /info HTTP/1.1\r\n" + c.hostLines + "Connection: close\r\n";
      // POST carries a 5-byte body, so the refusal is also checked while a body is still waiting
      // to be read.
      if (method == "POST") req += "Content-Length: 5\r\n\r\nhello";
      else req += "\r\n";
      RawResponse r = RawExchange(rig.Port(), req);
      ASSERT_TRUE(r.ok);
      if (c.served) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(rig.Calls(), before + 1);
        EXPECT_TRUE(r.body.starts_with(method + " /info\n")) << r.body.substr(0, 40);
        continue;
      }
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Invalid Host\n");
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      // Calls is unchanged, so the refusal happened in the listener before the handler.
      EXPECT_EQ(rig.Calls(), before);
    }
  }
}

// Forms that parsers read differently: something in front of the listener could see another
// request in them than the listener does. Refused before the handler, and the connection goes.
TEST(Loopback, HeaderFormsNoClientSendsAreRefusedAndTheConnectionClosed) {
  using namespace std::string_literals;
  Rig rig;
  const std::string host = "127.0.0.1:" + std::to_string(rig.Port());
  const std::string hostLine = "Host: " + host + "\r\n";
  // The cases with a NUL use the s suffix, because a plain literal would end at the \0.
  struct Case {
    std::string name;
    std::string request;  // none asks for the connection to be closed
  } refused[] = {
      {"a NUL inside the Host value", "GET /info HTTP/1.1\r\nHost: " + host + "\0evil\r\n\r\n"s},
      {"a NUL inside a value before the last", "GET /info HTTP/1.1\r\nX-Vezed-Token: t\0junk\r\n"s + hostLine + "\r\n"},
      {"a NUL inside the last value", "GET /info HTTP/1.1\r\n" + hostLine + "X-Vezed-Token: t\0junk\r\n\r\n"s},
      {"a NUL inside a value, bare line ends", "GET /info HTTP/1.1\nHost: " + host + "\0evil\nX-A: b\n\n"s},
      {"a blank before the colon", "GET /info HTTP/1.1\r\n" + hostLine + "X-Vezed-Token : t\r\n\r\n"},
      {"a tab before the colon", "GET /info HTTP/1.1\r\n" + hostLine + "X-Vezed-Token\t: t\r\n\r\n"},
      {"a second Host with a blank before its colon", "GET /info HTTP/1.1\r\nHost : evil.example\r\n" + hostLine + "\r\n"},
      {"Content-Length with a chunked body",
       "POST /echo HTTP/1.1\r\n" + hostLine + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"a chunked body with Content-Length",
       "POST /echo HTTP/1.1\r\n" + hostLine + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  // Each refused form must get a 400 with the fixed body and headers, and the listener must close
  // the connection although no request asked for that; Calls stays 0 because none of them reached
  // the handler.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    RawResponse r = RawExchange(rig.Port(), c.request);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Bad Request\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(rig.Calls(), 0);
  }
  // What clients do send, however plain.
  std::string served[] = {
      "GET /info HTTP/1.1\r\nHost:" + host + "\r\nConnection: close\r\n\r\n",
      "GET /info HTTP/1.1\nHost: " + host + "\nConnection: close\n\n",
      "GET /info HTTP/1.1\r\n" + hostLine + "X-Empty:\r\nX-Tab: a\tb\r\nConnection: close\r\n\r\n",
      "\r\nGET /info HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n",
  };
  // These must all be accepted: no blank after the colon, bare LF line ends, an empty value, a tab
  // inside a value, and an empty line before the request line.
  for (const auto& request : served) {
    SCOPED_TRACE(request);
    RawResponse r = RawExchange(rig.Port(), request);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
  }
  // 4 is the number of accepted requests alone, which shows the refused forms added no handler
  // calls.
  EXPECT_EQ(rig.Calls(), 4);
}

// Each target holds a NUL escape or a malformed percent escape. The listener passes it on with the
// raw target and pathValid false, so the handler answers 404 without opening a file. The last
// request checks that a valid escape (%6f is o) still reaches /photo.webp and that %00 in the
// query leaves the path valid.
TEST(Loopback, APathWithANulOrABrokenEscapeNeverReachesAFile) {
  Rig rig;
  for (std::string target : {"/media/vovud/p1/firmware.bin%00.png", "/photo.webp%00", "/photo%zz.webp", "/photo.webp%"}) {
    SCOPED_TRACE(target);
    RawResponse r = RawExchange(rig.Port(), RawRequest("GET", target, rig.Port()));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(rig.LastRequest().target, target);
    EXPECT_FALSE(rig.LastPathValid());
  }
  RawResponse ok = RawExchange(rig.Port(), RawRequest("GET", "/phot%6f.webp?x=%00", rig.Port()));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, desktoptest::kContent);
}

// Compresses data into a single gzip stream with one deflate call. windowBits 31, which is 15 plus
// 16, selects the gzip wrapper. The output buffer is compressBound plus 64 bytes of room for the
// gzip header and trailer, so Z_FINISH can finish in that one call.
std::string gzipped(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Encodes data with chunked transfer coding: each piece of up to `each` bytes is preceded by its
// size in hex and CRLF and followed by CRLF, and a zero-size chunk ends the body. For example,
// "hello" with each = 2 gives 2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n, and empty data gives only
// the final chunk.
std::string chunked(const std::string& data, size_t each = 100000) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += each) {
    std::string piece = data.substr(i, each);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The cases sit around the 1 MiB limit that /echo sets, sent with Content-Length and with chunked
// coding; one-byte chunks check that framing overhead does not count toward the limit.
TEST(Loopback, BodiesReachTheHandlerUpToItsLimit) {
  Rig rig;
  std::string port = std::to_string(rig.Port());
  // Connection: close comes before the extra headers, and this lambda adds the empty line that
  // ends the header block.
  auto post = [&](const std::string& extraHeaders, const std::string& body) {
    return RawExchange(rig.Port(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n" +
                                       extraHeaders + "\r\n" + body);
  };
  auto sized = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
    std::string want;
  } cases[] = {
      {"small", sized(5), "hello", "read 5"},
      {"no length means no body", "", "", "read 0"},
      {"empty", sized(0), "", "read 0"},
      {"exactly the limit", sized(kMiB), std::string(kMiB, 'a'), "read 1048576"},
      {"one past the limit", sized(kMiB + 1), std::string(kMiB + 1, 'a'), "error: request body too large\n"},
      {"past what the listener keeps", sized(3 * kMiB), std::string(3 * kMiB, 'a'),
       "error: request body too large\n"},
      {"chunked within", "Transfer-Encoding: chunked\r\n", chunked(std::string(kMiB, 'b')), "read 1048576"},
      {"chunked in one-byte chunks", "Transfer-Encoding: chunked\r\n", chunked(std::string(100000, 'b'), 1),
       "read 100000"},
      {"chunked one past", "Transfer-Encoding: chunked\r\n", chunked(std::string(kMiB + 1, 'b')),
       "error: request body too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = post(c.headers, c.body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, c.want);
  }
  // A small compressed body reaches the handler as sent, never inflated past the limit.
  std::string bomb = gzipped(std::string(8 * kMiB, 'z'));
  ASSERT_LT(bomb.size(), 64 * 1024u);
  RawResponse r = post("Content-Encoding: gzip\r\n" + sized(bomb.size()), bomb);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "read " + std::to_string(bomb.size()));
}

// The handler must see the method, the raw target with its query, and the client's headers,
// including Accept-Encoding. It must not see the address variables checked below, and the response
// stays unencoded.
TEST(Loopback, TheHandlerSeesTheClientsHeadersOnly) {
  Rig rig;
  RawResponse r = RawExchange(rig.Port(), RawRequest("PUT", "/info?a=1", rig.Port(),
                                                     {{"X-Vezed-Token", "t"}, {"Accept-Encoding", "gzip"}}));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.body.starts_with("PUT /info?a=1\n"));
  EXPECT_NE(r.body.find("X-Vezed-Token: t\n"), std::string::npos);
  EXPECT_NE(r.body.find("Accept-Encoding: gzip\n"), std::string::npos);
  for (const char* added : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    EXPECT_EQ(r.body.find(added), std::string::npos) << added;
  }
  EXPECT_EQ(r.Header("Content-Encoding"), "");
}

// Eight methods, each sent to /info and to an 8001-character path. /info answers 200, and the long
// path reaches the handler and gets its 404; the recorded method and target must match exactly.
TEST(Loopback, EveryMethodReachesTheHandler) {
  Rig rig;
  const std::string longPath = "/" + std::string(8000, 'p');
  for (std::string method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
    for (const std::string& target : {std::string("/info"), longPath}) {
      SCOPED_TRACE(method + " " + target.substr(0, 10));
      RawResponse r = RawExchange(rig.Port(), RawRequest(method, target, rig.Port()));
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, target == longPath ? 404 : 200);
      EXPECT_EQ(rig.LastRequest().method, method);
      EXPECT_EQ(rig.LastRequest().target, target);
    }
  }
}

// An exception from the handler becomes a 500 with a fixed body, and the next request on a new
// connection is still served.
TEST(Loopback, AFailingHandlerAnswers500AndTheListenerGoesOn) {
  Rig rig;
  RawResponse r = RawExchange(rig.Port(), RawRequest("GET", "/throw", rig.Port()));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_EQ(RawExchange(rig.Port(), RawRequest("GET", "/photo.webp", rig.Port())).status, 200);
}

// httplib's content receiver returns false once 256 KiB have arrived, which aborts the download of
// the 20 MiB file, so res is empty. The listener must then still serve a suffix range of the same
// file: its last 4 bytes, all zero.
TEST(Loopback, AClientLeavingMidBodyLeavesTheListenerServing) {
  Rig rig;
  {
    httplib::Client c("127.0.0.1", rig.Port());
    size_t got = 0;
    auto res = c.Get("/big.png", [&](const char*, size_t n) {
      got += n;
      return got < 256 * 1024;  // hang up early
    });
    EXPECT_FALSE(res);
  }
  RawResponse r = RawExchange(rig.Port(), RawRequest("GET", "/big.png", rig.Port(), {{"Range", "bytes=-4"}}));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, std::string(4, '\0'));
}

// While a Refusal is alive, thread creation fails, so Start must report an ErrFault whose message
// begins with the listen address and includes the thread error.
TEST(Loopback, ARefusedAcceptingThreadIsAnError) {
  util::Result<std::unique_ptr<desktop::Loopback>> started = util::Fail(util::Error::New("not started"));
  {
    testthreads::Refusal refusal;
    // Assigned inside the block, so the refusal has ended before the checks run.
    started = desktop::Loopback::Start(0, [](Request&, Response&) {});
  }
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Is(util::ErrFault));
  // rfind at position 0 returning 0 means the message starts with that prefix.
  EXPECT_EQ(started.error().Message().rfind("listen tcp 127.0.0.1:", 0), 0u) << started.error().Message();
  EXPECT_NE(started.error().Message().find("start a thread: "), std::string::npos) << started.error().Message();
}

// Each of 24 clients asks for /wait and then a range of photo.webp. Under ExpectTogether(2), a
// /wait answers "together" only once a second request has entered the handler, so a listener that
// served one connection at a time would leave the first waiter answering "alone" after 30 s.
TEST(Loopback, ServesManyClientsAtOnce) {
  Rig rig;
  const int kClients = 24;
  // Requests on different connections are handled at the same time (a handler that waits for
  // another one to come in would otherwise wait forever).
  rig.ExpectTogether(2);
  std::vector<std::string> answers(kClients);
  {
    // The jthreads join when the vector leaves the block, so every answer is written before the
    // checks.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", rig.Port());
        // The 60 s read timeout exceeds the handler's 30 s wait, so a lone waiter shows up as
        // "alone" rather than as a failed request.
        c.set_read_timeout(60, 0);
        auto wait = c.Get("/wait");
        auto photo = c.Get("/photo.webp", {{"Range", "bytes=10-19"}});
        // Each thread writes only its own slot of answers.
        answers[i] = (wait ? wait->body : "failed") + "," + (photo ? photo->body : "failed");
      });
    }
  }
  // bytes=10-19 is the 10 bytes that start at offset 10.
  for (const auto& a : answers) EXPECT_EQ(a, "together," + desktoptest::kContent.substr(10, 10));
}

// A second Start on the bound port must fail with the address and the system's error text. Calling
// Stop twice must be allowed, after which connections fail and the same port can be bound again.
TEST(Loopback, ABusyPortIsReportedAndStopIsFinal) {
  Rig rig;
  auto second = desktop::Loopback::Start(rig.Port(), [](Request&, Response&) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "listen tcp " + rig.Listener().Address() + ": Address already in use");

  uint16_t port = rig.Port();
  rig.Listener().Stop();
  rig.Listener().Stop();
  RawResponse r = RawExchange(port, RawRequest("GET", "/photo.webp", port));
  // ok is false because no header block comes back once nothing listens on the port.
  EXPECT_FALSE(r.ok);

  // The port is free again for a new listener.
  auto again = desktop::Loopback::Start(port, [](Request&, Response& res) { res.Write("again"); });
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(RawExchange(port, RawRequest("GET", "/", port)).body, "again");
}

}  // namespace
