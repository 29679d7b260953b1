#pragma once
// The simulated community site: a real HTTP server (plain, or TLS with a certificate made for
// the test) on the loopback address that serves the generated catalog, its pictures, avatars
// and firmware, and can be scripted per URL to misbehave. Tests run it in-process; the
// communitysite program serves it from the command line.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "community/catalog.h"
#include "util/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace community {

struct SiteOptions {
  CatalogOptions catalog;
  bool tls = false;
  std::chrono::milliseconds latency{0};  // added before every answer
  int port = 0;                          // 0: a free port
  size_t threads = 64;                   // connections served at once
};

// A scripted misbehaviour for requests whose target (path and query) begins with prefix.
// Rules are tried in the order given; the first that still applies is used.
struct Fault {
  std::string prefix;
  int times = -1;                          // how many requests it takes; -1: all
  int status = 0;                          // answer this status (0: the normal one)
  std::optional<std::string> retryAfter;   // "Retry-After" text
  std::optional<std::string> location;     // a redirect there (status 302 unless given)
  std::optional<std::string> body;         // this body instead of the normal one
  int64_t hugeBody = 0;                    // an empty listing page of this many bytes (blanks first)
  int64_t fillerBody = -1;                 // a body of this many bytes of filler, streamed
  int64_t imageBody = 0;                   // a firmware image of this many bytes (seed imageSeed), streamed
  uint64_t imageSeed = 0;
  int64_t cutAfter = -1;                   // send this much of the body, then close
  int64_t hangAfter = -1;                  // send this much, then hang until the client goes or the site stops
  std::chrono::milliseconds delay{0};      // wait before answering
  bool hold = false;                       // hang before answering until Release (or the stop), then answer
  bool endless = false;                    // a listing page of new plays at any offset, claiming a total
                                           // of 10^12 and always more
};

enum class Kind { Listing, Topic, Bootstrap, Picture, Avatar, Firmware, Other };
inline constexpr size_t kindCount = 7;
const char* KindName(Kind k);

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string userAgent;
  std::chrono::system_clock::time_point time;
  Kind kind = Kind::Other;
};

class Site {
 public:
  static util::Result<std::unique_ptr<Site>> Start(SiteOptions options);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Ends every hanging answer, stops the listener and waits for its threads.
  void Stop();

  // "http://127.0.0.1:<port>" or "https://...".
  std::string Origin() const;
  int Port() const { return port_; }
  // The authority to trust for TLS (empty for plain HTTP).
  std::string CAFile() const;
  const Catalog& catalog() const { return catalog_; }

  // The catalog as it is now.
  CatalogState State() const;
  // The next generation: new revisions and firmware, renamed pictures, removed and new plays.
  void NextGeneration();
  // n new plays at the front of the listing, now.
  void Publish(int n);
  // n new plays at the front once the next untagged listing page at offset 0 has been served,
  // as if published while a client pages through the listing.
  void PublishAfterFirstPage(int n);
  // The plays at listing positions a and b trade places once the next untagged listing page
  // at offset 0 has been served: a client paging on sees one of them twice and misses the
  // other.
  void SwapAfterFirstPage(int a, int b);
  // Added to every "total" the listing reports.
  void SetTotalExtra(int64_t n);
  // Computes every firmware digest of the current state ahead of the first listing.
  void Warm(unsigned threads = 4);

  void Script(Fault f);
  void ClearScript();

  std::vector<LoggedRequest> Requests() const;
  int64_t Count(Kind k) const;
  void ClearLog();

  // Lets every answer held by a "hold" fault go on.
  void Release();

  // Answers hanging right now (held ones too).
  int Hanging() const;
  // Waits until at least n answers hang, or the limit passes; true when they do.
  bool WaitHanging(int n, std::chrono::milliseconds limit) const;

 private:
  struct Server;
  struct Key {
    explicit Key() = default;
  };

 public:
  Site(Key, SiteOptions options);

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  // The JSON text of a listing, topic or bootstrap answer.
  std::string listing(const httplib::Request& req, Kind kind);
  std::optional<Fault> takeFault(const std::string& target);
  void logRequest(LoggedRequest r);
  // Sleeps unless the site stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const { return stopping_.load(); }
  void hangUntil(const std::function<bool()>& stillThere);
  // Waits until Release or the stop; false when the site stopped.
  bool holdUntilReleased();

  SiteOptions options_;
  Catalog catalog_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread listener_;

  mutable std::mutex mu_;  // state, script, log
  CatalogState state_;
  int publishAfterFirstPage_ = 0;
  std::optional<std::pair<int, int>> swapAfterFirstPage_;
  int64_t totalExtra_ = 0;
  std::vector<Fault> script_;
  std::vector<LoggedRequest> log_;
  std::array<std::atomic<int64_t>, kindCount> counts_{};

  std::atomic<bool> stopping_{false};
  mutable std::mutex waitMu_;
  mutable std::condition_variable waitCv_;  // stopping, hang counts
  int hanging_ = 0;
  uint64_t releases_ = 0;  // Release calls so far
};

}  // namespace community
