#pragma once
// The web view's own origin, "ovelio://app", where the page and everything it asks for live.
#include <optional>
#include <string>
#include <string_view>

namespace window {

inline constexpr std::string_view kScheme = "ovelio";
inline constexpr std::string_view kHost = "app";

// The address of a path of the page's origin: "ovelio://app" + path.
std::string PageURI(std::string_view path);

// The request target (the raw path and query) of a URI of the page's origin; nothing for any
// other scheme or host, or a URI that does not parse.
std::optional<std::string> OwnTarget(std::string_view uri);

}  // namespace window
