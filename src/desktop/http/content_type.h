#pragma once
// The Content-Type of served content: from the file name's extension, else from its first bytes.
#include <string_view>

namespace desktop {

// The type for the name's extension (compared without regard to case) from a fixed table; ""
// when the name has no extension in the table.
std::string_view TypeByExtension(std::string_view name);

// How many leading bytes SniffContentType looks at.
inline constexpr size_t kSniffLength = 512;

// The type the first bytes show: PNG, JPEG, GIF, WebP, HTML, plain text, else
// "application/octet-stream". Bytes past kSniffLength are ignored.
std::string_view SniffContentType(std::string_view head);

}  // namespace desktop
