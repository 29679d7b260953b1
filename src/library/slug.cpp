#include <regex>

#include "library/library.h"

namespace library {

bool ValidSlug(std::string_view slug) {
  // ECMAScript's $ matches only at the very end, so a trailing line feed fails.
  static const std::regex rule("^[a-z0-9][a-z0-9._-]{0,127}$");
  return slug.find("..") == std::string_view::npos && std::regex_match(slug.begin(), slug.end(), rule);
}

}  // namespace library
