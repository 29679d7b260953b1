#pragma once
// Folder texts as the user typed or picked them.
#include <string>
#include <string_view>

namespace desktop {

// The text without white space at either end: ASCII blanks and the Unicode white-space
// characters (no-break space, ideographic space and the like) that a pasted path may carry.
std::string_view TrimSpace(std::string_view text);

// A folder text trimmed and cleaned lexically, or "" when it is empty or not absolute.
std::string AbsoluteFolder(std::string_view text);

}  // namespace desktop
