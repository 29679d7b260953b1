#pragma once
// Slash-separated paths handled as text: no file system is consulted and links are not resolved.
#include <initializer_list>
#include <string>
#include <string_view>

namespace util {

// The shortest lexically equal path: repeated separators and "." elements go, each ".." removes
// the element before it, ".." right under the root is dropped, and a trailing separator goes.
// An empty result is ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace util
