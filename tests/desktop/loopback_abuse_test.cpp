// The loopback listener against other programs on the same machine: connections that hold back,
// headers that never end or only dribble in, request heads of forms no client sends, bodies sent
// where none is read or beyond what is read, pipelined and half-closed clients, and clients of
// another account. Every case over real sockets.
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
  std::string head;  // the status line and the header fields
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
          out.push_back({std::stoi(head.substr(9, 3)), raw_.substr(end + 4, length), head});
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
      {"a chunked body with a blank after \"chunked\" to a path that reads none",
       "GET /small HTTP/1.1\r\n" + rig.Host() + "Transfer-Encoding: chunked \r\n\r\n" + chunk, 200, "GET /small"},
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
      {"chunked with a blank after it", "POST /echo HTTP/1.1\r\n" + rig.Host() +
                                            "Transfer-Encoding: chunked \r\n\r\n400000\r\n" +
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
  // Beside the memory of two connections holding bodies, room for a body to grow to its length
  // however its pieces come (the old buffer beside the new for a moment), and more, but not for
  // three bodies at once.
  constexpr size_t kBound = 2 * desktop::Loopback::kConnectionMemory + 256 * kKiB;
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

// While a connection holds a body, the listener library holds memory for it besides the body,
// and keeps what it used until the connection closes: that counts against the bound too, so that
// many connections each holding a small part of a body are refused long before their memory
// passes it.
TEST(LoopbackAbuse, EachConnectionHoldingABodyCountsItsMemoryAgainstTheBound) {
  constexpr size_t kHolders = 3;
  constexpr size_t kBody = 100;  // a page of room each
  AbuseRig rig(kHolders * (desktop::Loopback::kConnectionMemory + 4 * kKiB) + 4 * kKiB);
  std::vector<std::unique_ptr<Conn>> conns;
  for (size_t i = 0; i <= kHolders; i++) {
    conns.push_back(std::make_unique<Conn>(rig.Port()));
    ASSERT_TRUE(conns.back()->Send(withBody("POST", "/echo", rig.Host(), kBody) + std::string(kBody - 1, 'b')));
  }
  // Whichever comes last is answered 503 at once, and closed; the bodies held meanwhile stay
  // unanswered, short of their last byte, until the body deadline.
  Conn* refused = nullptr;
  for (auto until = Clock::now() + 20s; !refused && Clock::now() < until;) {
    for (auto& conn : conns) {
      if (conn->Readable(10)) refused = conn.get();
    }
  }
  ASSERT_NE(refused, nullptr) << "no connection was refused";
  auto answers = refused->Answers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_TRUE(refused->EndedWithin(30s));

  // The others go through with their last byte, and what they held is then free for another.
  for (auto& conn : conns) {
    if (conn.get() == refused) continue;
    EXPECT_FALSE(conn->Readable());
    ASSERT_TRUE(conn->Send("b"));
    answers = conn->Answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "read " + std::to_string(kBody));
  }
  Conn next(rig.Port());
  ASSERT_TRUE(next.Send(withBody("POST", "/echo", rig.Host(), kBody) + std::string(kBody, 'b')));
  answers = next.Answers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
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

// Sends the request and reads the first answer; status 0 when none came.
Answer ask(Conn& conn, const std::string& request) {
  EXPECT_TRUE(conn.Send(request));
  auto answers = conn.Answers(1);
  EXPECT_EQ(answers.size(), 1u) << "no answer: " << conn.Received().substr(0, 200);
  return answers.empty() ? Answer{} : answers[0];
}

// The listener's own answer, at once: the status and message, with the service's headers, and
// the connection closed after it; the handler never ran.
void expectRefusedAtOnce(const AbuseRig& rig, const std::string& request, int status, std::string_view message) {
  const int before = rig.Calls();
  Conn conn(rig.Port());
  const Answer answer = ask(conn, request);
  EXPECT_EQ(answer.status, status);
  EXPECT_EQ(answer.body, std::string(message) + "\n");
  EXPECT_EQ(rig.Calls(), before);
  // Any other answer keeps the connection, which is not waited out.
  if (answer.status != status) return;
  const std::string head = answer.head + "\r\n";
  desktop::Headers expected = AbuseRig::OwnHeaders();
  expected.Set("Content-Type", "text/plain; charset=utf-8");
  expected.Set("X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : expected.All()) {
    EXPECT_NE(head.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos) << name << " in\n" << head;
  }
  EXPECT_TRUE(conn.EndedWithin(30s));
}

// One check over the whole request head: a control byte (a bare CR among them) in the request
// line or a field name, or a byte that no token holds in a field name, is answered 400 at once,
// before the Host check and the handler, and the connection closed. Each form as it arrives: the
// listener library reads some of them on its own terms (a NUL cuts the target it reports short).
TEST(LoopbackAbuse, ControlBytesAnywhereInTheRequestHeadAreAnsweredAtOnce) {
  using namespace std::string_literals;
  AbuseRig rig;
  const std::string host = rig.Host();
  const std::string get = "GET /small HTTP/1.1\r\n";
  struct Case {
    std::string name;
    std::string request;  // none asks for the connection to be closed
  } refused[] = {
      {"a bare CR inside a field name", get + host + "X-A\rB: c\r\n\r\n"},
      {"a bare CR at the start of a field line", get + host + "\rX-A: c\r\n\r\n"},
      {"a bare CR at the start of the Host line", get + "\r" + host + "\r\n"},
      {"a bare CR before the colon", get + host + "X-A\r: c\r\n\r\n"},
      {"a bare CR before the colon of Host", get + "Host\r: " + host.substr(6) + "\r\n"},
      {"a bare CR in the target", "GET /sm\rall HTTP/1.1\r\n" + host + "\r\n"},
      {"a bare CR ending the target", "GET /small\r HTTP/1.1\r\n" + host + "\r\n"},
      {"a bare CR in the method", "G\rET /small HTTP/1.1\r\n" + host + "\r\n"},
      {"a bare CR before the method", "\rGET /small HTTP/1.1\r\n" + host + "\r\n"},
      {"DEL in a field name", get + host + "X-A\x7f" "B: c\r\n\r\n"},
      {"0x01 in a field name", get + host + "X-A\x01" "B: c\r\n\r\n"},
      {"8-bit bytes in a field name", get + host + "X-Caf\xc3\xa9: c\r\n\r\n"},
      {"a byte past ASCII ending a field name", get + host + "X-A\xff: c\r\n\r\n"},
      {"a separator in a field name", get + host + "X(A): c\r\n\r\n"},
      {"a quote in a field name", get + host + "X\"A: c\r\n\r\n"},
      {"a NUL in the target", "GET /sm\0all HTTP/1.1\r\n"s + host + "\r\n"},
      {"a NUL ending the target", "GET /small\0 HTTP/1.1\r\n"s + host + "\r\n"},
      {"a NUL in the method", "G\0ET /small HTTP/1.1\r\n"s + host + "\r\n"},
      {"a NUL ending the method", "GET\0 /small HTTP/1.1\r\n"s + host + "\r\n"},
      {"0x01 in the target", "GET /sm\x01" "all HTTP/1.1\r\n" + host + "\r\n"},
      {"DEL in the target", "GET /sm\x7f" "all HTTP/1.1\r\n" + host + "\r\n"},
      {"an HTAB in the target", "GET /sm\tall HTTP/1.1\r\n" + host + "\r\n"},
      {"an LF-ended request with a bare CR in the target", "GET /sm\rall HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n"},
      {"ESC in the method", "G\x1b" "ET /small HTTP/1.1\r\n" + host + "\r\n"},
      {"an HTAB in the method", "G\tET /small HTTP/1.1\r\n" + host + "\r\n"},
      {"DEL in the method", "G\x7f" "ET /small HTTP/1.1\r\n" + host + "\r\n"},
      {"a bare CR in a field name, with a wrong Host", get + "Host: attacker.example\r\nX-A\rB: c\r\n\r\n"},
      {"a NUL in the target, with a body", "POST /ec\0ho HTTP/1.1\r\n"s + host + "Content-Length: 5\r\n\r\nhello"},
      {"a bare CR in a field name, with a body", "POST /echo HTTP/1.1\r\n" + host +
                                                      "X-A\rB: c\r\nContent-Length: 5\r\n\r\nhello"},
      {"a malformed chunk after \"chunked \"", "POST /echo HTTP/1.1\r\n" + host +
                                                   "Transfer-Encoding: chunked \r\n\r\n5 6\r\nhello\r\n0\r\n\r\n"},
      {"a bare CR in a chunk size after \"chunked \"", "POST /echo HTTP/1.1\r\n" + host +
                                                           "Transfer-Encoding: chunked \r\n\r\n5\rX\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expectRefusedAtOnce(rig, c.request, 400, "Bad Request");
  }
  // The listener library refuses these itself, before the listener sees the request: its own
  // 400, without the service's headers (it offers no way to add them), and the connection closed.
  Case libraryRefused[] = {
      {"a bare CR ending the version", "GET /small HTTP/1.1\r\r\n" + host + "\r\n"},
      {"a NUL in the version", "GET /small HTTP/1\0.1\r\n"s + host + "\r\n"},
      {"a NUL after the version", "GET /small HTTP/1.1\0x\r\n"s + host + "\r\n"},
      {"a NUL in a field name", get + host + "X-A\0B: c\r\n\r\n"s},
      {"a line of a bare CR", get + host + "\r\r\n\r\n"},
  };
  for (const auto& c : libraryRefused) {
    SCOPED_TRACE(c.name);
    const int before = rig.Calls();
    Conn conn(rig.Port());
    EXPECT_EQ(ask(conn, c.request).status, 400);
    EXPECT_TRUE(conn.EndedWithin(30s));
    EXPECT_EQ(rig.Calls(), before);
  }

  // What clients do send: heads as browsers and command-line clients send them, bytes past ASCII
  // in values and in the target, escaped control bytes, and blanks around values.
  const std::string post = "POST /echo HTTP/1.1\r\n" + host;
  struct Served {
    std::string name;
    std::string request;
    std::string body;
  } served[] = {
      {"a browser opening the page",
       "GET /small HTTP/1.1\r\n" + host +
           "Connection: keep-alive\r\n"
           "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\nsec-ch-ua-mobile: ?0\r\n"
           "sec-ch-ua-platform: \"Linux\"\r\nUpgrade-Insecure-Requests: 1\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;"
           "q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
           "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\nSec-Fetch-Dest: document\r\n"
           "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\n\r\n",
       "GET /small"},
      {"a page's fetch with a JSON body",
       post + "Connection: keep-alive\r\nContent-Length: 17\r\nsec-ch-ua-platform: \"Linux\"\r\n"
              "X-Vezed-Token: 0123456789abcdef\r\nContent-Type: application/json\r\nAccept: */*\r\n"
              "Origin: http://127.0.0.1\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"
              "Sec-Fetch-Dest: empty\r\nReferer: http://127.0.0.1/\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"
              "Accept-Language: en-US,en;q=0.9\r\n\r\n{\"language\":\"en\"}",
       "read 17"},
      {"another browser, revalidating",
       "GET /small HTTP/1.1\r\n" + host +
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
           "Accept: image/avif,image/webp,*/*\r\nAccept-Language: en-US,en;q=0.5\r\nDNT: 1\r\n"
           "Connection: keep-alive\r\nIf-Modified-Since: Tue, 07 May 2024 10:00:00 GMT\r\n"
           "If-None-Match: \"abc\"\r\nCache-Control: max-age=0\r\nPriority: u=4\r\n\r\n",
       "GET /small"},
      {"curl", "GET /small HTTP/1.1\r\n" + host + "User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n", "GET /small"},
      {"curl posting a form",
       post + "User-Agent: curl/7.88.1\r\nAccept: */*\r\nContent-Length: 5\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n\r\na=b&c",
       "read 5"},
      {"curl sending chunks",
       post + "User-Agent: curl/7.88.1\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\n"
              "Content-Type: application/octet-stream\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "read 5"},
      {"HTTP/1.0", "GET /small HTTP/1.0\r\nUser-Agent: Wget/1.21.3\r\nAccept: */*\r\nAccept-Encoding: identity\r\n" +
                       host + "Connection: Keep-Alive\r\n\r\n",
       "GET /small"},
      {"bytes past ASCII in values",
       "GET /small HTTP/1.1\r\n" + host + "X-Name: caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87\r\nX-Raw: \x80\xff\xfe\r\n\r\n",
       "GET /small"},
      {"an HTAB inside a value", "GET /small HTTP/1.1\r\n" + host + "X-A: b\tc\r\n\r\n", "GET /small"},
      {"blanks around values", "GET /small HTTP/1.1\r\n" + host + "X-A: \t b \t\r\nAccept:  */*  \r\n\r\n", "GET /small"},
      {"bytes past ASCII in the target", "GET /sm\xc3\xa9 HTTP/1.1\r\n" + host + "\r\n", "GET /sm\xc3\xa9"},
      {"escaped control bytes in the target", "GET /small%0D%0A?q=%00%01%7F HTTP/1.1\r\n" + host + "\r\n",
       "GET /small\r\n"},
      {"a field name of every token character",
       "GET /small HTTP/1.1\r\n" + host + "!#$%&'*+-.^_`|~09azAZ: b\r\n\r\n", "GET /small"},
      {"\"chunked \" with a blank after it", post + "Transfer-Encoding: chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "read 5"},
      {"\"chunked\" between blanks, in capitals", post + "Transfer-Encoding: \t Chunked\t \r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "read 5"},
      {"\"chunked \" with extensions, trailers and bare line ends",
       post + "Transfer-Encoding: chunked \r\n\r\n3 ;a=b\nhel\n2\r\nlo\r\n0\r\nX-T: 1\r\n\r\n", "read 5"},
      {"\"chunked \" in many chunks",
       post + "Transfer-Encoding: chunked \r\n\r\n" + [] {
         std::string chunks;
         for (int i = 0; i < 3000; i++) chunks += "1\r\nb\r\n";
         return chunks + "0\r\n\r\n";
       }(),
       "read 3000"},
      {"the same length twice, one with a blank after it", post + "Content-Length: 5\r\nContent-Length: 5 \r\n\r\nhello",
       "read 5"},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.name);
    const int before = rig.Calls();
    Conn conn(rig.Port());
    const Answer answer = ask(conn, c.request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(rig.Calls(), before + 1);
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
