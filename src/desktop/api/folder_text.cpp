/*
 * Turns folder text from the page into a usable path: TrimSpace strips white space from both ends
 * by decoding one UTF-8 sequence at a time, and AbsoluteFolder trims the text, requires a leading
 * '/', refuses an embedded NUL, then cleans the path lexically. Trimming stops at the first
 * character from either end that is not white space or cannot be decoded.
 */
#include "desktop/api/folder_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "desktop/api/refuse.h"
#include "util/format.h"
#include "util/path.h"

namespace desktop {

namespace {

// Covers tab through carriage return, space, and the Unicode separators up to U+3000, all of which
// take one to three UTF-8 bytes.
bool whiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of n bytes, or U+FFFD for anything else.
char32_t decode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 1 && b(0) < 0x80) return b(0);
  if (s.size() == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  return 0xFFFD;
}

// The length of the sequence that begins at a lead byte.
size_t seqLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  // Any other lead byte, a stray continuation byte included, counts as four; decode then yields
  // U+FFFD, which ends the trim.
  return 4;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t n = std::min(seqLength(static_cast<unsigned char>(text.front())), text.size());
    if (!whiteSpace(decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the sequence's lead byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start--;
    if (!whiteSpace(decode(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

util::Result<std::string> AbsoluteFolder(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty() || trimmed.front() != '/') return util::Fail(refuse(util::Code::Path, "choose an absolute folder path"));
  if (trimmed.find('\0') != std::string_view::npos) {
    // Worded as a failed mkdir with EINVAL would be, with the quoted path first.
    return util::Fail(refuse(util::Code::Path, fmt::format("mkdir {}: {}", util::Quote(trimmed), std::strerror(EINVAL))));
  }
  return util::CleanPath(trimmed);
}

}  // namespace desktop
