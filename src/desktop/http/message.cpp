/*
 * Turns a request-target into the program's Request and builds plain-text rejections. The Request
 * constructor splits off the raw query at the first "?" and percent-decodes the rest with
 * DecodePath. Reject overwrites the status, type and body of a Response, keeping its other
 * headers.
 */
#include "desktop/http/message.h"

#include "util/format.h"

namespace desktop {

std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // An escape needs two characters after the "%": for "ab%4" (size 4), i is 2 and 2 + 2 >= 4,
      // so the path fails.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = util::HexDigit(raw[i + 1]);
      int lo = util::HexDigit(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so "%00" is refused as well as a literal NUL.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

Request::Request(std::string m, std::string t) : method(std::move(m)), target(std::move(t)) {
  std::string_view rawPath = target;
  if (auto q = rawPath.find('?'); q != std::string_view::npos) {
    query = std::string(rawPath.substr(q + 1));
    rawPath = rawPath.substr(0, q);
  }
  if (auto decoded = DecodePath(rawPath)) {
    path = std::move(*decoded);
    pathValid = true;
  }
}

void Reject(Response& res, int status, std::string_view message) {
  res.status = status;
  res.headers.Del("Content-Length");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.stream.reset();
  res.body.assign(message);
  res.body.push_back('\n');
}

}  // namespace desktop
