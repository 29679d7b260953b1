/*
 * SystemLanguage passes the locale's tag through languageFrom, so the system side yields only
 * "zh", "en" or "".
 */
#include "settings/language.h"

#include <algorithm>

#include "platform/user_dirs.h"
#include "settings/settings.h"
#include "util/format.h"

namespace settings {

bool validLanguage(std::string_view language) {
  return language == "auto" || language == "zh" || language == "en";
}

std::string languageFrom(std::string_view tag) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  std::string_view trimmed = tag;
  // An all-blank tag has no non-blank character; min clamps npos to the size, leaving the view
  // empty.
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of(blanks), trimmed.size()));
  trimmed = trimmed.substr(0, trimmed.find_last_not_of(blanks) + 1);
  if (util::Lower(trimmed).starts_with("zh")) return "zh";
  return tag.empty() ? "" : "en";
}

std::string SystemLanguage() { return languageFrom(platform::PreferredLanguage()); }

}  // namespace settings
