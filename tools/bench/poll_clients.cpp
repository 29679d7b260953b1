/*
 * Runs HTTP pollers against a loopback server and collects their latencies. Connection keeps a
 * socket and a growable buffer whose unread bytes lie between begin_ and end_; Exchange sends a
 * request, reads up to the blank line, takes the status, Content-Length and Connection: close from
 * the headers, then skips the body. Poll opens every connection, calls ready, and starts one
 * thread per connection. Each thread writes only its own Samples row and lastAnswer slot; the rows
 * are merged per path after all threads are joined. PollFigures::Lines and Parse carry the result
 * over a pipe.
 */
#include "poll_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <thread>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Casts to unsigned char before tolower, because passing a negative char is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One connection's answers for one path; nanos holds only the latencies of whole 200 answers.
struct Samples {
  std::vector<int64_t> nanos;
  int64_t errors = 0;
  int64_t stillReading = 0;
  int64_t bytes = 0;
};

}  // namespace

// Nearest rank is ceil(p*n), clamped to 1..n. With 200 samples and p 0.99 the rank is 198, so the
// result is sorted[197]; p 0 clamps to rank 1, the smallest.
double PercentileMs(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1]) / 1e6;
}

// The buffer starts at 256 KiB and grows only in fill.
Connection::Connection(uint16_t port) : port_(port), buf_(256 << 10) {}

Connection::~Connection() { drop(); }

bool Connection::Open(bool bounded) {
  // Closes any earlier socket first, so reopening never keeps two descriptors.
  drop();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (bounded) {
    timeval tv{5, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // best-effort
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // Without TCP_NODELAY, Nagle's algorithm could hold back small writes and add delay to the
  // measured latency.
  int yes = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // best-effort
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    drop();
    return false;
  }
  // Counts successful connects only.
  connects++;
  // Bytes left from the old connection mean nothing on the new one.
  begin_ = end_ = 0;
  return true;
}

bool Connection::Exchange(const std::string& request, int& status, int64_t& bodyBytes) {
  // An earlier answer with Connection: close, or a broken read, leaves fd_ at -1, so the
  // connection is opened here first.
  if (fd_ < 0 && !Open()) return false;
  if (!sendAll(request)) {
    // A connection the server closed while idle: open it again once.
    if (!Open() || !sendAll(request)) return false;
  }
  size_t headerEnd;
  while ((headerEnd = findHeaderEnd()) == std::string_view::npos) {
    if (!fill()) return false;
  }
  std::string_view head(buf_.data() + begin_, headerEnd - begin_);
  status = 0;
  int64_t length = -1;
  bool close = false;
  // Only an HTTP/1.1 status line sets status: "HTTP/1.1 503 x" gives 503, and any other first line
  // leaves 0.
  if (head.starts_with("HTTP/1.1 ") && head.size() >= 12) status = std::atoi(std::string(head.substr(9, 3)).c_str());
  // Starts after the first CRLF, so the status line is skipped. Each header line runs up to the
  // next CRLF, and the last one runs to the end of head. A later duplicate header overwrites an
  // earlier one.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    at = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (equalFold(name, "Content-Length")) length = std::atoll(std::string(value).c_str());
    if (equalFold(name, "Connection") && equalFold(value, "close")) close = true;
  }
  // Skips the four bytes of CRLFCRLF.
  begin_ = headerEnd + 4;
  // Without Content-Length the end of the body is unknown, so the connection is dropped. Status 0
  // makes Poll count it as an error.
  if (length < 0) {
    status = 0;
    drop();
    return true;
  }
  // Consumes body bytes already in the buffer and reads more until length is used up; a length of
  // 0 ends at once. Bytes after the body stay in the buffer for the next answer.
  for (int64_t left = length;;) {
    auto take = static_cast<int64_t>(std::min<size_t>(end_ - begin_, static_cast<size_t>(left)));
    begin_ += static_cast<size_t>(take);
    left -= take;
    if (left == 0) break;
    if (!fill()) return false;
  }
  bodyBytes = length;
  if (close) drop();
  return true;
}

void Connection::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
bool Connection::sendAll(const std::string& s) {
  for (size_t sent = 0; sent < s.size();) {
    ssize_t n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

size_t Connection::findHeaderEnd() const {
  std::string_view have(buf_.data() + begin_, end_ - begin_);
  size_t at = have.find("\r\n\r\n");
  // The result is an index into buf_, not an offset from begin_.
  return at == std::string_view::npos ? at : begin_ + at;
}

bool Connection::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Doubles the buffer only when it is still full after compaction, that is, when one unread
  // header fills it.
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  ssize_t n;
  do {
    n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
  } while (n < 0 && errno == EINTR);
  // A return of 0 means the server closed the connection; that is handled like an error.
  if (n <= 0) {
    drop();
    return false;
  }
  end_ += static_cast<size_t>(n);
  return true;
}

std::string GetRequest(uint16_t port, const std::string& token, const std::string& path, bool close) {
  // The final CRLF is the blank line that ends the headers.
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Vezed-Token: {}\r\nAccept: */*\r\n{}\r\n", path, port,
                     token, close ? "Connection: close\r\n" : "");
}

std::string PollFigures::Lines() const {
  std::string out;
  for (const auto& p : paths) {
    out += fmt::format("path {} requests {} errors {} reading {} bytes {} p50 {:.4f} p99 {:.4f} max {:.4f}\n", p.path,
                       p.requests, p.errors, p.stillReading, p.bytes, p.p50, p.p99, p.max);
  }
  out += fmt::format("end seconds {:.4f} connects {}\n", seconds, connects);
  return out;
}

// Reads fields by position and skips each label into key. Because >> splits on whitespace, a path
// that contains a space would misalign every field after it. Unknown lines are ignored.
bool PollFigures::Parse(const std::string& line) {
  std::istringstream in(line);
  std::string word, key;
  in >> word;
  if (word == "path") {
    PathFigures p;
    in >> p.path >> key >> p.requests >> key >> p.errors >> key >> p.stillReading >> key >> p.bytes >> key >> p.p50 >>
        key >> p.p99 >> key >> p.max;
    paths.push_back(p);
    return false;
  }
  if (word == "end") {
    in >> key >> seconds >> key >> connects;
    return true;
  }
  return false;
}

std::string Poll(const PollPlan& plan, const std::function<void()>& ready, PollFigures& out) {
  const size_t kinds = plan.paths.size();
  std::vector<std::string> requests;
  for (const auto& path : plan.paths) {
    requests.push_back(GetRequest(plan.port, plan.token, path, plan.fresh));
  }
  std::vector<std::unique_ptr<Connection>> conns;
  for (int c = 0; c < plan.connections; c++) {
    conns.push_back(std::make_unique<Connection>(plan.port));
    // Connections already opened are closed by their destructors when conns goes out of scope.
    if (!conns.back()->Open()) return fmt::format("connect to 127.0.0.1:{}: {}", plan.port, std::strerror(errno));
  }
  // Per connection and path; merged once the window is over.
  std::vector<std::vector<Samples>> samples(conns.size(), std::vector<Samples>(kinds));
  // One slot per thread, so no two threads write the same element.
  std::vector<Clock::time_point> lastAnswer(conns.size());
  // Called after every connect succeeded and before the window's clock starts.
  ready();

  const auto start = Clock::now();
  const auto until = start + plan.window;
  std::vector<std::jthread> threads;
  for (size_t c = 0; c < conns.size(); c++) {
    threads.emplace_back([&, c] {
      auto& mine = samples[c];
      for (auto& s : mine) s.nanos.reserve(1 << 16);
      // With 3 paths, connection 4 starts at path 1. The time is checked only before each request,
      // so the last answer may come after until.
      for (size_t k = c % kinds; Clock::now() < until; k = (k + 1) % kinds) {
        int status = 0;
        int64_t bytes = 0;
        auto t0 = Clock::now();
        // With fresh, Open(true) replaces the socket on every request, so connect time is part of
        // the latency.
        bool ok = (!plan.fresh || conns[c]->Open(true)) && conns[c]->Exchange(requests[k], status, bytes);
        auto t1 = Clock::now();
        lastAnswer[c] = t1;
        if (!ok || (status != 200 && status != 503)) {
          mine[k].errors++;
          continue;
        }
        if (status == 503) {
          // The library's index is being read, the answer says; asked for again, as a page does.
          mine[k].stillReading++;
        } else {
          mine[k].nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
          mine[k].bytes += bytes;
        }
        // Sleeping to t0 plus interval keeps the period at interval whatever the latency, and
        // never past the window.
        if (plan.interval.count() > 0) std::this_thread::sleep_until(std::min(t0 + plan.interval, until));
      }
    });
  }
  // Clearing the jthreads joins them, so every write to samples and lastAnswer is done before the
  // merge.
  threads.clear();

  out = PollFigures{};
  out.seconds = std::chrono::duration<double>(*std::max_element(lastAnswer.begin(), lastAnswer.end()) - start).count();
  for (const auto& c : conns) out.connects += c->connects;
  for (size_t k = 0; k < kinds; k++) {
    Samples all;
    for (auto& per : samples) {
      all.nanos.insert(all.nanos.end(), per[k].nanos.begin(), per[k].nanos.end());
      all.errors += per[k].errors;
      all.stillReading += per[k].stillReading;
      all.bytes += per[k].bytes;
    }
    // PercentileMs and max both depend on ascending order.
    std::sort(all.nanos.begin(), all.nanos.end());
    out.paths.push_back(PathFigures{.path = plan.paths[k],
                                    .requests = static_cast<int64_t>(all.nanos.size()),
                                    .errors = all.errors,
                                    .stillReading = all.stillReading,
                                    .bytes = all.bytes,
                                    .p50 = PercentileMs(all.nanos, 0.50),
                                    .p99 = PercentileMs(all.nanos, 0.99),
                                    .max = all.nanos.empty() ? 0 : static_cast<double>(all.nanos.back()) / 1e6});
  }
  // An empty string means success.
  return "";
}

}  // namespace bench
