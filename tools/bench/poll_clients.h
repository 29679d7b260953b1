#pragma once
// Pollers for an HTTP server on the loopback address: connections on threads of their own, each
// asking for a list of paths in turn over one kept-alive connection as fast as the answers come,
// and the latency of every answer. Meant to run in a process apart from the server it measures.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// One kept-alive connection to a port of the loopback address, opened again whenever the server
// ends it.
class Connection {
 public:
  explicit Connection(uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int64_t connects = 0;

  // bounded: an answer that takes 5 s counts as none.
  bool Open(bool bounded = false);
  // Sends the request and reads the whole answer, its body counted and dropped. False when the
  // connection broke; status 0 when the answer made no sense.
  bool Exchange(const std::string& request, int& status, int64_t& bodyBytes);

 private:
  void drop();
  bool sendAll(const std::string& s);
  size_t findHeaderEnd() const;
  // Reads more; the unread bytes move to the front first.
  bool fill();

  const uint16_t port_;
  int fd_ = -1;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
};

// A GET of the path with the API token; close asks the server to end the connection after it.
std::string GetRequest(uint16_t port, const std::string& token, const std::string& path, bool close = false);

// The nearest-rank percentile p (0..1) of sorted nanoseconds, in ms; 0 when there are none.
double PercentileMs(const std::vector<int64_t>& sorted, double p);

struct PollPlan {
  uint16_t port = 0;
  std::string token;               // sent as X-Vezed-Token
  std::vector<std::string> paths;  // connection k starts at path k % size and goes round
  int connections = 16;
  std::chrono::milliseconds window{10'000};
  // Each request on a connection of its own, the connect counted in its latency: what a new
  // client sees, also when the server is slow to accept.
  bool fresh = false;
  // From one request to the next on a connection, as a page polls; 0: the next goes as soon as
  // the answer is in.
  std::chrono::milliseconds interval{0};
};

// One path's answers.
struct PathFigures {
  std::string path;
  int64_t requests = 0;  // answered 200 and whole
  int64_t errors = 0;        // another status, a broken or cut answer
  int64_t stillReading = 0;  // 503: the library's index is being read; asked for again
  int64_t bytes = 0;         // of the 200 bodies
  double p50 = 0, p99 = 0, max = 0;  // ms, from sending the request to the last body byte
};

struct PollFigures {
  double seconds = 0;    // from the start to the last answer
  int64_t connects = 0;  // the first of each connection included; the server may close after a request
  std::vector<PathFigures> paths;

  // One line per path and a closing one, for a pipe; Parse reads them back.
  std::string Lines() const;
  // Reads the lines that Lines wrote, one at a time; true once the closing line was read.
  bool Parse(const std::string& line);
};

// Opens every connection, calls ready, then polls for the window and returns the figures; an
// error message when a connection cannot be opened.
std::string Poll(const PollPlan& plan, const std::function<void()>& ready, PollFigures& out);

}  // namespace bench
