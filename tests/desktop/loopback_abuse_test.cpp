// The loopback listener against other programs on the same machine: connections that hold back,
// headers that never end or only dribble in, bodies sent where none is read or beyond what is
// read, pipelined and half-closed clients, and clients of another account. Every case over real
// sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/http/loopback.h"
#include "platform/fd.h"
#include "raw_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using desktop::Request;
using desktop::Response;

constexpr size_t kBig = 20 << 20;
constexpr size_t kKiB = 1 << 10;
// The most of a body /echo reads; nothing else reads one.
constexpr size_t kEchoLimit = 1 << 20;

class AbuseRig {
 public:
  explicit AbuseRig(size_t maxHeldBodies = desktop::Loopback::kMaxHeldBodies)
      : big_(std::make_shared<std::string>(kBig, 'x')) {
    auto lb = desktop::Loopback::Start(
        0, {.handle = [this](Request& req, Response& res) { handle(req, res); },
            .bodyLimit = [](const Request& req) { return req.path == "/echo" ? kEchoLimit : 0; },
            .headers = OwnHeaders(),
            .maxHeldBodies = maxHeldBodies});
    EXPECT_TRUE(lb.has_value()) << lb.error().Message();
    if (lb) lb_ = std::move(*lb);
  }
  // What the service has the listener set on the answers it makes itself.
  static desktop::Headers OwnHeaders() {
    desktop::Headers h;
    h.Set("Content-Security-Policy", "default-src 'none'");
    h.Set("X-Frame-Options", "DENY");
    return h;
  }
  uint16_t Port() const { return lb_->Port(); }
  int Calls() const { return calls_; }
  std::string Host() const { return "Host: " + lb_->Address() + "\r\n"; }

 private:
  void handle(Request& req, Response& res) {
    ++calls_;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    if (req.path == "/big") {
      res.stream = desktop::SharedBytes(big_);
      return;
    }
    if (req.path == "/echo") {
      size_t total = 0;
      char buf[8192];
      for (auto n = req.body.Read(buf); n && *n > 0; n = req.body.Read(buf)) total += *n;
      res.Write("read " + std::to_string(total));
      return;
    }
    res.Write(req.method + " " + req.path);
  }

  std::shared_ptr<const std::string> big_;
  std::unique_ptr<desktop::Loopback> lb_;
  std::atomic<int> calls_{0};
};

struct Answer {
  int status = 0;
  std::string body;
};

// A client socket that sends and reads exactly what the test says.
class Conn {
 public:
  // rcvbuf > 0: a small receive buffer, so that a client that never reads is full at once.
  explicit Conn(uint16_t port, int rcvbuf = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (rcvbuf > 0) ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void HalfClose() { ::shutdown(fd_.Get(), SHUT_WR); }
  // Something to read, or the end: the server answered or closed.
  bool Readable(int timeoutMs = 0) {
    pollfd p{fd_.Get(), POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
  }
  // Bytes that arrived and wait unread.
  int Pending() {
    int n = 0;
    ::ioctl(fd_.Get(), FIONREAD, &n);
    return n;
  }

  // Reads until `count` whole answers (each with a Content-Length) are in, or the server closes,
  // or 30 s pass without a byte.
  std::vector<Answer> Answers(size_t count) {
    std::vector<Answer> out;
    while (out.size() < count) {
      auto end = raw_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = raw_.substr(0, end);
        auto at = head.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (raw_.size() >= end + 4 + length) {
          out.push_back({std::stoi(head.substr(9, 3)), raw_.substr(end + 4, length)});
          raw_.erase(0, end + 4 + length);
          continue;
        }
      }
      if (!Readable(30'000)) break;
      char buf[65536];
      ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      raw_.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Waits for the server to end the connection; false when it is still open after `limit`.
  bool EndedWithin(std::chrono::seconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (!Readable(100)) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n <= 0) return true;
      raw_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  const std::string& Received() const { return raw_; }

 private:
  platform::Fd fd_;
  bool connected_ = false;
  std::string raw_;
};

std::string get(const AbuseRig& rig, std::string_view path, bool close = true) {
  return "GET " + std::string(path) + " HTTP/1.1\r\n" + rig.Host() + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// The header of a request with a body of `length` bytes, which the test then sends in part.
std::string withBody(std::string_view method, std::string_view path, const std::string& hostLine, size_t length) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" + hostLine +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(LoopbackAbuse, ConnectionsThatHoldBackStarveNoOtherClient) {
  AbuseRig rig;
  std::vector<std::unique_ptr<Conn>> held;
  // Silent ones, ones stuck inside their header, and ones that never read a large answer.
  for (int i = 0; i < 1000; i++) held.push_back(std::make_unique<Conn>(rig.Port()));
  for (int i = 0; i < 64; i++) {
    held.push_back(std::make_unique<Conn>(rig.Port()));
    ASSERT_TRUE(held.back()->Send("GET /small HTTP/1.1\r\nHo"));
  }
  std::vector<Conn*> stalled;
  for (int i = 0; i < 64; i++) {
    held.push_back(std::make_unique<Conn>(rig.Port(), 4096));
    ASSERT_TRUE(held.back()->Send(get(rig, "/big", false)));
    stalled.push_back(held.back().get());
  }
  for (const auto& c : held) ASSERT_TRUE(c->Connected());
  // Until every large answer has begun to flow (or a minute went by: a listener that starves
  // will then also fail the probe below).
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    bool all = true;
    for (Conn* c : stalled) all = all && c->Pending() > 0;
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 3; i++) {
    Conn probe(rig.Port());
    ASSERT_TRUE(probe.Send(get(rig, "/small")));
    auto answers = probe.Answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "GET /small");
  }
}

TEST(LoopbackAbuse, AHeaderThatNeverEndsIsAnsweredEarly) {
  AbuseRig rig;
  struct Case {
    std::string name;
    std::string start;
    std::string more;  // repeated for as long as the listener reads
  } cases[] = {
      {"one endless line", "GET /small HTTP/1.1\r\n" + rig.Host() + "X-Long: ", std::string(4096, 'a')},
      {"endless short lines", "GET /small HTTP/1.1\r\n" + rig.Host(), [] {
         std::string s;
         for (int i = 0; i < 128; i++) s += "X-" + std::to_string(i) + ": aaaaaaaaaaaaaaaaaaaaa\r\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(rig.Port());
    ASSERT_TRUE(conn.Send(c.start));
    // At most 64 MiB, stopping as soon as the listener answers.
    for (size_t sent = 0; sent < (64u << 20) && !conn.Readable(); sent += c.more.size()) {
      if (!conn.Send(c.more)) break;
    }
    auto answers = conn.Answers(1);
    ASSERT_EQ(answers.size(), 1u) << conn.Received().substr(0, 200);
    EXPECT_EQ(answers[0].status, 431);
  }
  EXPECT_EQ(rig.Calls(), 0);
}

TEST(LoopbackAbuse, TheWholeHeaderMustArriveWithinItsDeadline) {
  AbuseRig rig;
  // About 15 s at a byte per 100 ms: each byte comes well within any per-read time-out.
  std::string header = "GET /small HTTP/1.1\r\n" + rig.Host() + "X-Pad: " + std::string(100, 'a') + "\r\n\r\n";
  Conn conn(rig.Port());
  bool ended = false;
  for (char c : header) {
    if (!conn.Send(std::string_view(&c, 1)) || (conn.Readable() && conn.EndedWithin(0s))) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!ended) ended = conn.EndedWithin(30s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(conn.Received().find("200 OK"), std::string::npos) << conn.Received();
  EXPECT_EQ(rig.Calls(), 0);
}

// A body the handler would not read is never waited for: a client that sends part of one and
// holds back the rest has its answer at once, and the connection is closed after it.
TEST(LoopbackAbuse, AnAnswerThatReadsNoBodyComesBeforeIt) {
  AbuseRig rig;
  const std::string chunk = "200000\r\n" + std::string(64 * kKiB, 'b');  // a chunk of 2 MiB, begun
  struct Case {
    std::string name;
    std::string start;  // the header and the first part of a body that never ends
    int status;
    std::string body;
  } cases[] = {
      {"a wrong Host", withBody("POST", "/echo", "Host: attacker.example\r\n", kBig) + std::string(64 * kKiB, 'b'),
       403, "Invalid Host\n"},
      {"no Host", withBody("POST", "/echo", "", kBig) + std::string(64 * kKiB, 'b'), 403, "Invalid Host\n"},
      {"a path that reads no body", withBody("POST", "/small", rig.Host(), kBig) + std::string(64 * kKiB, 'b'), 200,
       "POST /small"},
      {"a chunked body to a path that reads none",
       "GET /small HTTP/1.1\r\n" + rig.Host() + "Transfer-Encoding: chunked\r\n\r\n" + chunk, 200, "GET /small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = rig.Calls();
    Conn conn(rig.Port());
    ASSERT_TRUE(conn.Send(c.start));
    auto answers = conn.Answers(1);
    ASSERT_EQ(answers.size(), 1u) << conn.Received().substr(0, 200);
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].body, c.body);
    EXPECT_TRUE(conn.EndedWithin(30s));
    EXPECT_EQ(rig.Calls(), before + (c.status == 403 ? 0 : 1));
  }
}

// Past the handler's limit nothing more is read: the first byte past it is enough to answer.
TEST(LoopbackAbuse, NothingPastABodysLimitIsRead) {
  AbuseRig rig;
  struct Case {
    std::string name;
    std::string start;
  } cases[] = {
      {"with a length", withBody("POST", "/echo", rig.Host(), kBig) + std::string(kEchoLimit + 64 * kKiB, 'b')},
      {"chunked", "POST /echo HTTP/1.1\r\n" + rig.Host() + "Transfer-Encoding: chunked\r\n\r\n400000\r\n" +
                      std::string(kEchoLimit + 64 * kKiB, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(rig.Port());
    ASSERT_TRUE(conn.Send(c.start));
    auto answers = conn.Answers(1);
    ASSERT_EQ(answers.size(), 1u) << conn.Received().substr(0, 200);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "read " + std::to_string(kEchoLimit));
    EXPECT_TRUE(conn.EndedWithin(30s));
  }
}

// The body bytes kept for all connections together are bounded; only what arrived counts, never
// what a header announces.
TEST(LoopbackAbuse, TheBodiesKeptAtOnceAreBounded) {
  // Room for a body to grow to its length however its pieces come (the old buffer beside the new
  // for a moment), and more, but not for three bodies at once.
  constexpr size_t kBound = 256 * kKiB;
  AbuseRig rig(kBound);
  constexpr size_t kBody = 100 * kKiB;
  auto start = [&](size_t length, size_t part) {
    auto conn = std::make_unique<Conn>(rig.Port());
    (void)conn->Send(withBody("POST", "/echo", rig.Host(), length) + std::string(part, 'b'));  // cut when refused
    return conn;
  };

  // Three bodies, all but their last byte: together they pass the bound, so whichever passes it
  // is answered 503 at once; any other goes through with its last byte.
  std::unique_ptr<Conn> conns[] = {start(kBody, kBody - 1), start(kBody, kBody - 1), start(kBody, kBody - 1)};
  int refused = 0;
  for (auto& conn : conns) {
    if (!conn->Readable()) (void)conn->Send("b");
    auto answers = conn->Answers(1);
    ASSERT_EQ(answers.size(), 1u);
    if (answers[0].status == 503) {
      refused++;
      EXPECT_EQ(answers[0].body, "Service Unavailable\n");
      EXPECT_TRUE(conn->EndedWithin(30s));
      continue;
    }
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "read " + std::to_string(kBody));
  }
  EXPECT_GE(refused, 1);

  // A body announced past the bound holds only what has come of it.
  auto announced = start(4 * kBound, 16 * kKiB);
  auto next = start(kBody, kBody);
  auto answers = next->Answers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "read " + std::to_string(kBody));
  EXPECT_FALSE(announced->Readable());
}

// How a body is framed must be read one way only: a request that another parser on its way could
// frame otherwise, or that the listener cannot frame at all, is answered at once, before the
// handler, and its connection closed with whatever of the body follows unread.
TEST(LoopbackAbuse, ABodyFramedAmbiguouslyOrUnknowablyIsAnsweredAtOnce) {
  AbuseRig rig;
  const std::string start = "POST /echo HTTP/1.1\r\n" + rig.Host();
  const std::string chunk = "5\r\nhello\r\n";  // the first chunk of a body that never ends
  struct Case {
    std::string name;
    std::string request;  // none asks for the connection to be closed
    int status;
    std::string message;
  } refused[] = {
      {"two lengths, the larger last", start + "Content-Length: 5\r\nContent-Length: 50\r\n\r\nhello", 400,
       "Bad Request"},
      {"two lengths, the smaller last", start + "Content-Length: 50\r\nContent-Length: 5\r\n\r\nhello", 400,
       "Bad Request"},
      {"two lengths apart", start + "Content-Length: 5\r\nX-A: b\r\nContent-Length: 6\r\n\r\nhello!", 400,
       "Bad Request"},
      {"the same length and another", start + "Content-Length: 5\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\nhello",
       400, "Bad Request"},
      {"a bare CR inside a value", start + "X-A: b\rc\r\nContent-Length: 5\r\n\r\nhello", 400, "Bad Request"},
      {"a bare CR inside a value, bare line ends", "GET /small HTTP/1.1\n" + rig.Host() + "X-A: b\rX-B: c\n\n", 400,
       "Bad Request"},
      {"a coding other than chunked", start + "Transfer-Encoding: gzip\r\n\r\n" + chunk, 501, "Not Implemented"},
      {"a coding before chunked", start + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk, 501,
       "Not Implemented"},
      {"chunked twice", start + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, 501,
       "Not Implemented"},
      {"identity", start + "Transfer-Encoding: identity\r\n\r\n" + chunk, 501, "Not Implemented"},
      {"a coding to a path that reads no body",
       "GET /small HTTP/1.1\r\n" + rig.Host() + "Transfer-Encoding: gzip\r\n\r\n" + chunk, 501, "Not Implemented"},
  };
  const desktop::Headers own = AbuseRig::OwnHeaders();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const int before = rig.Calls();
    desktoptest::RawResponse r = desktoptest::RawExchange(rig.Port(), c.request);
    if (!r.ok) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.message + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    for (const auto& [name, value] : own.All()) EXPECT_EQ(r.Header(name), value) << name;
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(rig.Calls(), before);
  }

  // What clients do send.
  struct Served {
    std::string name;
    std::string request;
    std::string body;
  } served[] = {
      {"the same length twice", start + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "read 5"},
      {"chunked", start + "Transfer-Encoding: chunked\r\n\r\n" + chunk + "0\r\n\r\n", "read 5"},
      {"chunked in capitals", start + "Transfer-Encoding: Chunked\r\n\r\n" + chunk + "0\r\n\r\n", "read 5"},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.name);
    Conn conn(rig.Port());
    ASSERT_TRUE(conn.Send(c.request));
    auto answers = conn.Answers(1);
    ASSERT_EQ(answers.size(), 1u) << conn.Received().substr(0, 200);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, c.body);
  }
}

TEST(LoopbackAbuse, PipelinedRequestsAreAllAnsweredInOrder) {
  AbuseRig rig;
  Conn conn(rig.Port());
  std::string post = "POST /echo HTTP/1.1\r\n" + rig.Host() + "Content-Length: 5\r\n\r\nhello";
  ASSERT_TRUE(conn.Send(get(rig, "/one", false) + post + get(rig, "/three")));
  auto answers = conn.Answers(3);
  ASSERT_EQ(answers.size(), 3u) << conn.Received();
  EXPECT_EQ(answers[0].body, "GET /one");
  EXPECT_EQ(answers[1].body, "read 5");
  EXPECT_EQ(answers[2].body, "GET /three");
}

TEST(LoopbackAbuse, AClientThatHalfClosesAfterItsRequestGetsItsAnswer) {
  AbuseRig rig;
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  } cases[] = {
      {"GET", get(rig, "/small", false), "GET /small"},
      {"POST", "POST /echo HTTP/1.1\r\n" + rig.Host() + "Content-Length: 5\r\n\r\nhello", "read 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(rig.Port());
    ASSERT_TRUE(conn.Send(c.request));
    conn.HalfClose();
    auto answers = conn.Answers(1);
    ASSERT_EQ(answers.size(), 1u) << conn.Received();
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, c.want);
  }
}

// Runs a command line; its standard output, or nothing when it could not run.
std::optional<std::string> run(const std::string& command, int* status = nullptr) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(LoopbackAbuse, AnotherAccountIsRefusedAtTheDoor) {
  const std::string other = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
  int status = -1;
  if (::getuid() == 65534 || !run(other + "true 2>&1", &status) || status != 0) {
    GTEST_SKIP() << "cannot run a client as another user (uid 65534) here: setpriv needs root or CAP_SETUID";
  }
  if (!run("curl --version >/dev/null 2>&1", &status) || status != 0) GTEST_SKIP() << "curl is not installed";
  AbuseRig rig;
  const std::string curl = "curl -sS -o /dev/null -w '%{http_code}' --max-time 20 http://127.0.0.1:" +
                           std::to_string(rig.Port()) + "/small 2>/dev/null";
  auto theirs = run(other + curl);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, "000");
  EXPECT_EQ(rig.Calls(), 0);
  auto ours = run(curl);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, "200");
  EXPECT_EQ(rig.Calls(), 1);
}

}  // namespace
