#pragma once
// Text conventions shared by every message: %x of a byte string and its digits, Go-style %q
// quoting and ASCII letter case.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace util {

// Every byte as two lower-case hexadecimal digits.
std::string Hex(std::span<const unsigned char> bytes);
std::string Hex(std::string_view bytes);
// The value of a hexadecimal digit of either case; -1 for any other byte.
int HexDigit(char c);

// A text in double quotes with backslash escapes for quotes, backslashes, control characters
// and invalid UTF-8 (Go's %q).
std::string Quote(std::string_view text);

// The text cut to at most maxBytes bytes, never inside a UTF-8 character: a character that would
// straddle the cut goes whole.
std::string_view CutUTF8(std::string_view text, size_t maxBytes);

// The text with ASCII letters in lower case.
std::string Lower(std::string_view text);
// Equal texts when ASCII letter case is ignored (digests, device paths).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace util
