/*
 * Parses a Range header into start and length pairs over a representation of known size. Elements
 * between commas are trimmed and read as first-last, first- or -suffix, each cut to the
 * representation. Example, size 1000: "bytes=0-99, -200, 900-" gives {0,100}, {800,200},
 * {900,100}.
 */
#include "desktop/http/byte_range.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "desktop/http/headers.h"

namespace desktop {

namespace {

constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

// A non-empty run of digits; a number too large for 64 bits reads as the largest one, which
// lies past any representation.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Saturates instead of wrapping: once another digit would overflow, n stays at kHuge. A huge
    // last position is then still cut to size - 1.
    n = n > (kHuge - d) / 10 ? kHuge : n * 10 + d;
  }
  return n;
}

}  // namespace

std::expected<std::vector<ByteRange>, RangeFault> ParseRange(std::string_view header, uint64_t size) {
  std::vector<ByteRange> out;
  if (header.empty()) return out;
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return std::unexpected(RangeFault::Malformed);
  // Any other unit, compared without regard to case, asks for the whole representation, as no
  // header does.
  if (!EqualFold(header.substr(0, eq), "bytes")) return out;

  bool any = false;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    auto comma = rest.find(',');
    std::string_view element = TrimBlanks(rest.substr(0, comma));
    if (!element.empty()) {
      any = true;
      auto dash = element.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeFault::Malformed);
      std::string_view firstText = element.substr(0, dash), lastText = element.substr(dash + 1);
      if (firstText.empty()) {
        // The last n bytes.
        auto suffix = number(lastText);
        if (!suffix) return std::unexpected(RangeFault::Malformed);
        // A suffix of 0, or an empty representation, adds no range.
        if (*suffix > 0 && size > 0) {
          uint64_t n = std::min(*suffix, size);
          out.push_back({size - n, n});
        }
      } else {
        auto first = number(firstText);
        std::optional<uint64_t> last = lastText.empty() ? std::optional<uint64_t>(kHuge) : number(lastText);
        // A reversed range such as "5-2" is malformed. A range starting at or past the end, such
        // as "1000-" of 1000 bytes, is skipped instead.
        if (!first || !last || *last < *first) return std::unexpected(RangeFault::Malformed);
        if (*first < size) out.push_back({*first, std::min(*last, size - 1) - *first + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A set with no element, as in "bytes=" or "bytes=,", is malformed. A set whose elements all
  // fall outside is Unsatisfiable.
  if (!any) return std::unexpected(RangeFault::Malformed);
  if (out.empty()) return std::unexpected(RangeFault::Unsatisfiable);
  return out;
}

}  // namespace desktop
