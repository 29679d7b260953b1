/*
 * Picks a Content-Type in one of two ways. TypeByExtension looks up the suffix of the last path
 * segment in a fixed table, ignoring case. SniffContentType tests the first kSniffLength bytes in
 * a fixed order: image signatures, then HTML openings, then a UTF-8 byte-order mark. Failing
 * those, it calls the bytes plain text when none of them is a binary byte, and
 * "application/octet-stream" otherwise.
 */
#include "desktop/http/content_type.h"

#include <algorithm>
#include <array>
#include <utility>

#include "desktop/http/headers.h"

namespace desktop {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
}};

// Tags whose opening, followed by a blank or ">", marks HTML.
constexpr std::array<std::string_view, 17> kHTMLTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

bool isBlank(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never occur in text.
bool isBinary(unsigned char c) { return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f); }

// Leading blanks are skipped first. A tag matches only when at least one more byte follows it and
// that byte is a space or '>'. For example, "  <p>hi" matches "<P", while "<BODYX" and a head
// ending right after "<A" match nothing.
bool isHTML(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(static_cast<unsigned char>(s[i]))) ++i;
  s.remove_prefix(i);
  for (std::string_view tag : kHTMLTags) {
    if (s.size() <= tag.size() || !EqualFold(s.substr(0, tag.size()), tag)) continue;
    char next = s[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

}  // namespace

// Only the part after the last '/' is searched for a dot, so "a.d/file" has no extension. The
// extension keeps its dot, so "x.tar.gz" is looked up as ".gz" and yields "".
std::string_view TypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (EqualFold(e, ext)) return type;
  }
  return "";
}

// Image signatures are tested before HTML, and a byte-order mark means text even when binary bytes
// follow it. An empty head holds no binary byte, so it yields plain text.
std::string_view SniffContentType(std::string_view head) {
  head = head.substr(0, kSniffLength);
  using namespace std::string_view_literals;
  if (head.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (head.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
  if (head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv)) return "image/gif";
  // The size check keeps substr(8, 6) from running past a short head.
  if (head.size() >= 14 && head.starts_with("RIFF"sv) && head.substr(8, 6) == "WEBPVP"sv) return "image/webp";
  if (isHTML(head)) return "text/html; charset=utf-8";
  if (head.starts_with("\xef\xbb\xbf"sv)) return "text/plain; charset=utf-8";
  if (std::none_of(head.begin(), head.end(), [](char c) { return isBinary(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace desktop
