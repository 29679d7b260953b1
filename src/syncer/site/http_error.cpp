/*
 * Wraps an HTTPError in a util::Error as its payload, so IsRateLimited can find it again with As.
 * permanent adds an empty mark to the chain, and isPermanent looks for that mark.
 */
#include "syncer/site/http_error.h"

#include <fmt/format.h>

namespace syncer {

namespace {

// An empty type; only its presence in the chain counts.
struct permanentMark {};

}  // namespace

std::string HTTPError::Error() const { return fmt::format("HTTP {}: {}", Status, URL); }

util::Error httpError(HTTPError e) {
  std::string message = e.Error();
  return util::Error::WithPayload(std::move(message), std::move(e));
}

std::optional<Duration> IsRateLimited(const util::Error& err) {
  const HTTPError* h = err.As<HTTPError>();
  if (!h || h->Status != 429) return std::nullopt;
  // A 429 without a Retry-After gives a zero duration, not nullopt.
  return h->RetryAfter;
}

util::Error permanent(util::Error err) {
  std::string message = err.Message();
  // The message is copied before err is moved into the payload.
  return util::Error::WithPayload(std::move(message), permanentMark{}, std::move(err));
}

bool isPermanent(const util::Error& err) { return err.As<permanentMark>() != nullptr; }

}  // namespace syncer
