#pragma once
// JSON texts of any length or depth, for the readers' bounds.
#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// A JSON list of n elements, each the given text.
inline std::string JSONListOf(size_t n, std::string_view element) {
  std::string out = "[";
  for (size_t k = 0; k < n; k++) {
    if (k > 0) out += ",";
    out += element;
  }
  return out + "]";
}

// inner inside depth lists, one in the other.
inline std::string NestedLists(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

}  // namespace testsupport
