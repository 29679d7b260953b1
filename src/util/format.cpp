/*
 * Renders bytes and text for messages: Hex writes each byte as two lower-case digits and HexDigit
 * reads one digit back. Quote walks the text one UTF-8 character at a time through decodeRune and
 * escapes whatever would not print plainly, and CutUTF8 shortens text without splitting a
 * character. Lower and EqualFold pass each byte to std::tolower as an unsigned char.
 */
#include "util/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace util {

std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high four bits pick the first digit and the low four the second, so 0x3f gives "3f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  // The chars are read as unsigned bytes, so a byte from 0x80 up is shifted and masked as a value
  // from 128 to 255.
  return Hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // The lead byte's top bits give the length: 0xc3 (110xxxxx) means 2 and 0xe2 means 3, while a
  // stray continuation byte or 0xf8 and above means invalid.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    r = c;
    return 1;
  }
  // Keeps only the lead byte's payload bits: for 0xc3 0xa9 that is 0x03, and the loop then gives
  // (0x03 << 6) | 0x29 = U+00E9.
  r = c & (0x7f >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3f);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (0xc0 0x80 decodes to 0, below the two-byte minimum 0x80), values past
  // U+10FFFF and surrogate halves.
  if (r < minimum[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string_view CutUTF8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // Example: "aé" (61 c3 a9) cut to 2 starts at the 0xa9 at index 2, backs up to the lead byte at
  // 1, and returns "a".
  size_t cut = maxBytes;
  // Back over the continuation bytes of the character the cut falls into (at most three, so
  // that bytes which are no UTF-8 at all are cut where the limit says).
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; k++) cut--;
  if ((static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut = maxBytes;
  return text.substr(0, cut);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = decodeRune(text, i, r);
    // An invalid byte is escaped on its own and decoding resumes at the next byte, so one bad byte
    // never hides the characters after it.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if ((r >= 0x80 && r < 0xa0) || r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Texts of different lengths never compare equal, whatever their letters.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace util
