#pragma once
// GET requests over libcurl, bound to a cancellation context, with the body pushed into a sink
// only once the answer's status is known to be 200.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "syncer/site/connect_rule.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

// Receives the body of a 200 answer piece by piece. An error ends the transfer and comes
// back from the request unchanged.
using BodySink = std::function<util::Status(std::string_view chunk)>;

struct TransportOptions {
  std::string userAgent;
  std::string caFile;  // empty: the system's store
  std::chrono::milliseconds timeout{180'000};
  std::string origin;                // where requests start: decides where redirects may lead
  std::vector<std::string> resolve;  // "host:port:address" names resolved so (tests)
};

// Safe for concurrent requests from many threads. DNS answers and TLS sessions are shared by
// all requests; connections are kept per idle handle and reused.
class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // GET url, following at most 10 redirects. A status other than 200 becomes an HTTPError
  // with the url and the answer's Retry-After, and no byte of its body reaches the sink. A
  // connection the connect rule refuses is never made: the request fails with
  // ErrRefusedConnection, marked permanent.
  util::Status get(const util::Context& ctx, const std::string& url, const BodySink& sink) const;

  // The port of the program's own listener, which no request connects to.
  void AvoidPort(uint16_t port) { rule_.avoidPort(port); }

 private:
  struct Share;
  struct Handle;
  struct Resolve;
  std::unique_ptr<Handle> take() const;
  void giveBack(std::unique_ptr<Handle> h) const;

  TransportOptions options_;
  connectRule rule_;
  std::unique_ptr<Resolve> resolve_;
  std::unique_ptr<Share> share_;
  mutable std::mutex idleMu_;
  mutable std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace syncer
