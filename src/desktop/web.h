#pragma once
// The web user interface carried inside the program: four files at its root.
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// The carried file of that name ("index.html", "app.js", "app.css", "logo.svg"), or nothing.
std::optional<std::string_view> WebFile(std::string_view name);

// The page: every "__TOKEN__", "__NATIVE__" and "__VERSION__" of the carried text replaced in one
// left-to-right pass, so inserted text is never scanned again.
std::string FillPage(std::string_view page, std::string_view token, bool native, std::string_view version);

}  // namespace desktop
