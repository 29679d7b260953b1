#pragma once
// Folder texts as the user typed or picked them.
#include <string>
#include <string_view>

#include "util/error.h"

namespace desktop {

// The text without white space at either end: ASCII blanks and the Unicode white-space
// characters (no-break space, ideographic space and the like) that a pasted path may carry.
std::string_view TrimSpace(std::string_view text);

// A folder text trimmed and cleaned lexically. Refused with the code "path": an empty or relative
// text ("choose an absolute folder path"), and a text holding a NUL character, which no folder
// can be named by (the file system would see only the part before it), refused as a folder that
// cannot be created is.
util::Result<std::string> AbsoluteFolder(std::string_view text);

}  // namespace desktop
