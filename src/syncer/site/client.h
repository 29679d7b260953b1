#pragma once
// The system's only way to the community site: GET requests on one origin, one retry policy,
// and the catalog API (listing pages, the whole listing, topic lists, recommendations).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "syncer/site/errors.h"
#include "syncer/site/http_error.h"
#include "syncer/site/listing.h"
#include "syncer/site/query.h"
#include "syncer/site/retry.h"
#include "syncer/site/transport.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

// Plays per listing page.
inline constexpr int64_t pageSize = 50;
// The most plays a listing may hold: five times the largest catalog the program is measured
// with (2,000 plays), 200 pages a pass. A library of that many plays is about 4 GB of pictures
// and firmware and an index the page still draws whole; a site that lists more is broken or
// hostile, and paging it on would only cost memory and time.
inline constexpr int64_t kMaxListedPlays = 10'000;
// The most of the plays' own text a listing may hold: 2,000 plays of 32 KiB each. A real play
// carries a few kilobytes, so this is ten times what the largest catalog needs; it bounds what a
// site that pads its plays makes the program hold, write into the library and show (the index,
// the catalog the page draws), each about this size again.
inline constexpr size_t kMaxListedBytes = size_t{64} << 20;
// No more of a JSON answer is read.
inline constexpr size_t maxJSONBytes = size_t{64} << 20;

struct ClientOptions {
  std::string caFile;  // trust this CA file instead of the system's store (tests)
  Sleeper sleep;       // the waits between attempts; empty: real waits on the context
  std::chrono::milliseconds timeout{180'000};  // one whole exchange
  std::vector<std::string> resolve;  // "host:port:address": names resolved so (tests)
  size_t maxListedBytes = kMaxListedBytes;  // of the plays' own text in one listing
};

// The whole listing: every play in order of first appearance, and the first page's answer.
struct Listing {
  std::vector<remotePlay> Vezed;
  listResponse First;
};

// (plays listed so far, total the site reports)
using ListProgress = std::function<void(int64_t listed, int64_t total)>;

// Fixed after creation; safe for concurrent use by many threads. Copies share one HTTP client.
class Client {
 public:
  const std::string& Origin() const { return origin_; }
  const std::string& UserAgent() const { return userAgent_; }
  // The waits of retryLoop, for the callers that run their own loops (downloads).
  const Sleeper& sleeper() const { return sleep_; }
  // The port of the program's own loopback listener: no request, and no redirect, ever
  // connects to it. Copies of the client share it.
  void AvoidPort(uint16_t port) { http_->AvoidPort(port); }

  // The reference (absolute URL or path) resolved against the origin; another scheme or host
  // is refused with "refusing off-site URL %q".
  util::Result<std::string> absolute(std::string_view ref) const;

  // GET of the reference. The body of a 200 answer goes to the sink; any other status
  // becomes an HTTPError without a body. Redirects are followed, but never to a loopback,
  // private, link-local or unspecified address unless the origin names one itself (refused
  // before connecting, ErrRefusedConnection). A sink's error ends the transfer and is returned
  // as it is; so is the context's error, wrapped with the URL.
  util::Status open(const util::Context& ctx, std::string_view ref, const BodySink& sink) const;

  // GET of a JSON document, retried (a 429 too): decode gets the text of its first value
  // from its first byte on, of which at most 64 MiB of body are read; it runs again for each
  // attempt. A decode error that is ErrListingTooLarge comes back as it is, not retried.
  util::Status getJSON(const util::Context& ctx, std::string_view ref,
                       const std::function<util::Status(std::string_view text)>& decode) const;

  // One listing page of 50 plays at the offset, with the caller's query; of its plays the members
  // asked for.
  util::Result<listResponse> page(const util::Context& ctx, const Query& query, int64_t offset,
                                  PlayMembers members = PlayMembers::All) const;

  // Every page of the listing, with a second pass from the start when fewer distinct plays
  // were seen than the site's total. A pass ends at a page without more, once the next offset
  // passes the page's total, or after total/50 + 2 pages of its first page's total. A listing
  // that holds more than kMaxListedPlays plays, or a pass that would page past them, or more
  // than the options' maxListedBytes of the plays' own text, fails with ErrTooManyPlays.
  util::Result<Listing> listAll(const util::Context& ctx, const Query& query, const ListProgress& progress = {},
                                PlayMembers members = PlayMembers::All) const;

  // The ids of the listing, in order; nothing else of its plays is read.
  util::Result<std::vector<int64_t>> listIDs(const util::Context& ctx, const Query& query) const;

  // The recommended play ids of the bootstrap answer.
  util::Result<std::vector<int64_t>> recommendations(const util::Context& ctx) const;

 private:
  friend Client NewClient(std::string origin, std::string version, ClientOptions options);
  Client(std::string origin, std::string userAgent, ClientOptions options);

  std::string origin_;
  std::string userAgent_;
  Sleeper sleep_;
  size_t maxListedBytes_;
  std::shared_ptr<Transport> http_;
};

// The client of the origin (util::DefaultOrigin when empty) for the program version.
Client NewClient(std::string origin, std::string version, ClientOptions options = {});

}  // namespace syncer
