#pragma once
// Language values of the settings and of the system.
#include <string>
#include <string_view>

namespace settings {

// Exactly "auto", "zh" or "en".
bool validLanguage(std::string_view language);

// "zh" for any tag that begins with zh (any letter case, blanks around ignored), "en" for any
// other non-empty tag, "" for the empty tag.
std::string languageFrom(std::string_view tag);

}  // namespace settings
