/*
 * Serves the four web interface files compiled into the program and fills in the page's
 * placeholders. WebFile looks the name up in a fixed table of accessor functions and views the
 * embedded bytes as text without copying them. FillPage scans the page once, substituting the
 * token, the native flag and the version.
 */
#include "desktop/web.h"

#include <array>
#include <span>
#include <utility>

namespace desktop {

// Embedded at build time from src/desktop/web.
std::span<const unsigned char> webIndexHTML();
std::span<const unsigned char> webAppJS();
std::span<const unsigned char> webAppCSS();
std::span<const unsigned char> webLogoSVG();

namespace {

std::string_view text(std::span<const unsigned char> bytes) {
  // Reinterprets the bytes as chars of the same length; nothing is copied.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<std::string_view> WebFile(std::string_view name) {
  const std::array<std::pair<std::string_view, std::span<const unsigned char> (*)()>, 4> files = {{
      {"index.html", webIndexHTML},
      {"app.js", webAppJS},
      {"app.css", webAppCSS},
      {"logo.svg", webLogoSVG},
  }};
  for (const auto& [n, bytes] : files) {
    if (n == name) return text(bytes());
  }
  return std::nullopt;
}

std::string FillPage(std::string_view page, std::string_view token, bool native, std::string_view version) {
  const std::array<std::pair<std::string_view, std::string_view>, 3> fills = {{
      {"__TOKEN__", token},
      {"__NATIVE__", native ? "true" : "false"},
      {"__VERSION__", version},
  }};
  std::string out;
  out.reserve(page.size() + token.size());
  size_t i = 0;
  while (i < page.size()) {
    bool replaced = false;
    // Only a '_' can begin a placeholder, so every other character skips the table; for example
    // "a__TOKEN__b" with token "x" gives "axb".
    if (page[i] == '_') {
      for (const auto& [placeholder, value] : fills) {
        if (page.substr(i).starts_with(placeholder)) {
          out.append(value);
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    // An underscore that starts no placeholder is copied as it is, one character at a time.
    if (!replaced) out.push_back(page[i++]);
  }
  return out;
}

}  // namespace desktop
