#include "syncer/site/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "syncer/site/json_scan.h"
#include "util/format.h"
#include "util/program.h"

namespace syncer {

namespace {

struct urlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URL = std::unique_ptr<CURLU, urlFree>;

struct textFree {
  void operator()(char* s) const { curl_free(s); }
};

// A part of a parsed URL; empty when the URL has none.
std::string part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return {};
  std::unique_ptr<char, textFree> s(raw);
  return s.get();
}

util::Error parseError(std::string_view text, CURLUcode code) {
  return util::Errorf("parse {}: {}", util::Quote(text), curl_url_strerror(code));
}

// Host with its port, as the URL gives them; the host's letter case does not matter.
std::string hostOf(CURLU* u) {
  std::string host = util::Lower(part(u, CURLUPART_HOST));
  std::string port = part(u, CURLUPART_PORT);
  return port.empty() ? host : host + ":" + port;
}

// Of the decoder's message about a body, no more is kept.
constexpr size_t kDecodeMessageBytes = 1000;

// Stops the transfer of a JSON answer once its first value has ended or the limit is reached.
constexpr util::Sentinel errEnough{"enough of the body was read"};

}  // namespace

Client::Client(std::string origin, std::string userAgent, ClientOptions options)
    : origin_(std::move(origin)),
      userAgent_(std::move(userAgent)),
      sleep_(std::move(options.sleep)),
      maxListedBytes_(options.maxListedBytes) {
  if (!sleep_) sleep_ = sleepContext;
  http_ = std::make_shared<Transport>(
      TransportOptions{userAgent_, std::move(options.caFile), options.timeout, origin_, std::move(options.resolve)});
}

Client NewClient(std::string origin, std::string version, ClientOptions options) {
  if (origin.empty()) origin = util::DefaultOrigin;
  return Client(std::move(origin), "OvelioVovud/" + version + " (offline desktop)", std::move(options));
}

util::Result<std::string> Client::absolute(std::string_view ref) const {
  URL base(curl_url());
  URL resolved(curl_url());
  if (!base || !resolved) return util::Fail(util::Error::New("out of memory"));
  // Any scheme parses, so that one of another scheme is refused as off-site below.
  constexpr unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (auto rc = curl_url_set(base.get(), CURLUPART_URL, origin_.c_str(), flags); rc != CURLUE_OK) {
    return util::Fail(parseError(origin_, rc));
  }
  // Setting a reference on a parsed URL resolves it the RFC 3986 way.
  if (auto rc = curl_url_set(resolved.get(), CURLUPART_URL, origin_.c_str(), flags); rc != CURLUE_OK) {
    return util::Fail(parseError(origin_, rc));
  }
  std::string refText(ref);
  if (auto rc = curl_url_set(resolved.get(), CURLUPART_URL, refText.c_str(), flags); rc != CURLUE_OK) {
    return util::Fail(parseError(ref, rc));
  }
  if (util::Lower(part(resolved.get(), CURLUPART_SCHEME)) != util::Lower(part(base.get(), CURLUPART_SCHEME)) ||
      hostOf(resolved.get()) != hostOf(base.get())) {
    return util::Fail(util::Error::Wrapped(fmt::format("{} {}", ErrOffSite.text, util::Quote(ref)), ErrOffSite));
  }
  std::string out = part(resolved.get(), CURLUPART_URL);
  if (out.empty()) return util::Fail(parseError(ref, CURLUE_MALFORMED_INPUT));
  return out;
}

util::Status Client::open(const util::Context& ctx, std::string_view ref, const BodySink& sink) const {
  auto url = TRY(absolute(ref));
  return http_->get(ctx, url, sink);
}

util::Status Client::getJSON(const util::Context& ctx, std::string_view ref,
                             const std::function<util::Status(std::string_view text)>& decode) const {
  return retryLoop(
      ctx, true,
      [&]() -> util::Status {
        std::string body;  // the value from its first byte; blanks before it are not kept
        size_t read = 0;
        jsonValueEnd end;
        bool ended = false;
        auto st = open(ctx, ref, [&](std::string_view chunk) -> util::Status {
          chunk = chunk.substr(0, maxJSONBytes - read);
          size_t base = read;
          read += chunk.size();
          std::optional<size_t> at = end.feed(chunk);
          size_t from = !end.begun() ? chunk.size() : end.start() > base ? end.start() - base : 0;
          size_t to = at ? *at : chunk.size();
          if (from < to) body.append(chunk.substr(from, to - from));
          ended = at.has_value();
          if (ended || read >= maxJSONBytes) return util::Fail(errEnough);
          return {};
        });
        if (!st && !st.error().Is(errEnough)) return st;
        // Cut off at the limit inside the value: no parser could accept it.
        if (!ended && read >= maxJSONBytes) {
          return util::Fail(util::Errorf("decode {}: the JSON value does not end within {} bytes", ref, maxJSONBytes));
        }
        if (auto decoded = decode(body); !decoded) {
          // An answer past a bound is refused as the listing's caps refuse one: as it is, and
          // never asked for again.
          if (decoded.error().Is(ErrListingTooLarge)) return util::Fail(permanent(decoded.error()));
          // A syntax error quotes the token it stopped in, which the site may make as long as the
          // body: the message goes into the job state, which the page polls.
          return util::Fail(
              util::Errorf("decode {}: {}", ref, util::CutUTF8(decoded.error().Message(), kDecodeMessageBytes)));
        }
        return {};
      },
      sleep_);
}

util::Result<listResponse> Client::page(const util::Context& ctx, const Query& query, int64_t offset,
                                       PlayMembers members) const {
  Query q = query;
  q["limit"] = {std::to_string(pageSize)};
  q["offset"] = {std::to_string(offset)};
  listResponse r;
  TRY(getJSON(ctx, "/api/vovud?" + encodeQuery(q), [&](std::string_view text) -> util::Status {
    r = TRY(decodeListResponse(text, members));
    return {};
  }));
  if (!r.OK) return util::Fail(ErrAPIError);
  return r;
}

util::Result<Listing> Client::listAll(const util::Context& ctx, const Query& query, const ListProgress& progress,
                                      PlayMembers members) const {
  Listing out;
  std::set<int64_t> seen;
  bool haveFirst = false;
  size_t listedBytes = 0;
  for (int pass = 0; pass < 2; pass++) {
    int64_t pages = 0;
    int64_t maxPages = 0;
    for (int64_t offset = 0;; offset += pageSize) {
      auto r = TRY(page(ctx, query, offset, members));
      bool more = r.Pagination.HasMore && !r.Vezed.empty();
      int64_t total = r.Pagination.Total;
      // A site that keeps saying hasMore must not keep the pass going: it ends once the next
      // offset passes the page's total, and after the pages the first one's total allows.
      const int64_t counted = std::max<int64_t>(total, 0);
      if (pages++ == 0) maxPages = counted / pageSize + 2;
      if (counted - offset < pageSize || pages >= maxPages) more = false;
      for (auto& p : r.Vezed) {
        if (!seen.insert(p.ID).second) continue;
        listedBytes += p.raw.size();
        // Counted play by play: what is kept stays within the bound, not a page beyond it.
        if (listedBytes > maxListedBytes_) {
          return util::Fail(util::Error::Wrapped(
              fmt::format("the community site listed more than {} MiB of plays", maxListedBytes_ >> 20), ErrTooManyPlays));
        }
        // The first page stays whole in the first response.
        if (haveFirst) {
          out.Vezed.push_back(std::move(p));
        } else {
          out.Vezed.push_back(p);
        }
      }
      if (!haveFirst) {
        out.First = std::move(r);
        haveFirst = true;
      }
      if (progress) progress(static_cast<int64_t>(out.Vezed.size()), total);
      // The site's own total limits nothing: a site may claim any total and always say more.
      if (static_cast<int64_t>(out.Vezed.size()) > kMaxListedPlays || (more && offset + pageSize > kMaxListedPlays)) {
        return util::Fail(util::Error::Wrapped(fmt::format("the community site listed more than {} plays", kMaxListedPlays),
                                               ErrTooManyPlays));
      }
      if (!more) break;
    }
    if (out.First.Pagination.Total <= static_cast<int64_t>(out.Vezed.size())) break;
  }
  return out;
}

util::Result<std::vector<int64_t>> Client::listIDs(const util::Context& ctx, const Query& query) const {
  auto listing = TRY(listAll(ctx, query, {}, PlayMembers::IDs));
  std::vector<int64_t> ids;
  ids.reserve(listing.Vezed.size());
  for (const auto& p : listing.Vezed) ids.push_back(p.ID);
  return ids;
}

util::Result<std::vector<int64_t>> Client::recommendations(const util::Context& ctx) const {
  listResponse r;
  TRY(getJSON(ctx, "/api/vovud?bootstrap=true&limit=1", [&](std::string_view text) -> util::Status {
    r = TRY(decodeListResponse(text, PlayMembers::None));
    return {};
  }));
  std::vector<int64_t> ids;
  if (r.Bootstrap) {
    for (const auto& rec : r.Bootstrap->Recommendations) ids.push_back(rec.ID);
  }
  return ids;
}

}  // namespace syncer
