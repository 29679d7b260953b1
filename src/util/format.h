#pragma once
// Text conventions shared by every message: %x of a byte string and Go-style %q quoting.
#include <span>
#include <string>
#include <string_view>

namespace util {

// Every byte as two lower-case hexadecimal digits.
std::string Hex(std::span<const unsigned char> bytes);
std::string Hex(std::string_view bytes);

// A text in double quotes with backslash escapes for quotes, backslashes, control characters
// and invalid UTF-8 (Go's %q).
std::string Quote(std::string_view text);

}  // namespace util
