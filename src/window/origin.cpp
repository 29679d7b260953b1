#include "window/origin.h"

#include <fmt/format.h>

#include "desktop/http/message.h"

namespace window {

std::string PageURI(std::string_view path) { return fmt::format("{}://{}{}", kScheme, kHost, path); }

std::optional<std::string> OwnTarget(std::string_view uri) {
  // The web view hands over URIs it has already parsed and normalised; the target is taken as
  // it stands, for the server to decode.
  std::string origin = PageURI("");
  if (uri.size() < origin.size() || !desktop::EqualFold(uri.substr(0, origin.size()), origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find('#'));
  std::string target(rest);
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  return target;
}

}  // namespace window
