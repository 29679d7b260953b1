/*
 * Turns a remote play's picture URLs into local asset names: urlPath pulls the percent-decoded
 * path out of a URL, extOf picks the picture extension from it with ".webp" as the fallback,
 * wantedAssets maps names such as cover, thumb and gallery/N to URLs, and isAssetName recognizes
 * names of that shape.
 */
#include "syncer/assets.h"

#include <cctype>

#include "library/library.h"
#include "util/format.h"

namespace syncer {

namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two hex digits must follow: in "a%4" (size 3) the "%" at 1 has 1+2 >= 3, so nullopt; "a%41"
    // decodes to "aA".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// An authority's port, when it has one, is decimal digits.
bool validAuthority(std::string_view authority) {
  // Userinfo is dropped first, so a colon in "user:pw@" is not taken for a port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return true;
  // In "[::1]" the last colon is inside the brackets; in "[::1]:80" it follows "]" and "80" is
  // checked.
  if (authority.find(']', colon) != std::string_view::npos) return true;  // inside an IPv6 literal
  for (char c : authority.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> urlPath(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  // The fragment goes first: in "a#b?c" the "?" belongs to the fragment.
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);

  std::string_view rest = url;
  bool hasScheme = false;
  // With no slash, find gives npos and any colon counts; in "a/b:c" the colon follows a slash, so
  // the text is a relative path.
  if (auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/')) {
    // A colon before the first slash must end a scheme.
    if (colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; i++) {
      if (!isSchemeChar(rest[i], i == 0)) return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
    hasScheme = true;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The authority only has to decode; its decoded text is not kept.
    if (!validAuthority(authority) || !percentDecode(authority)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (hasScheme && !rest.starts_with("/")) {
    return std::string();  // opaque, as "mailto:x": no path
  }
  return percentDecode(rest);
}

std::string baseName(std::string_view path) {
  // Like POSIX basename: "" gives ".", "a/b//" gives "b", "///" gives "/".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string extOf(std::string_view url) {
  auto path = urlPath(url);
  if (!path) return ".webp";
  std::string_view p = *path;
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos) return ".webp";
  size_t slash = p.rfind('/');
  // A dot before the last slash, as in "/a.b/c", belongs to a folder name, not the file.
  if (slash != std::string_view::npos && slash > dot) return ".webp";
  std::string ext = util::Lower(p.substr(dot));
  return library::IsPictureExtension(ext) ? ext : ".webp";
}

std::map<std::string, std::string> wantedAssets(const remotePlay& play) {
  std::map<std::string, std::string> out;
  if (!play.Image.empty()) out["cover" + extOf(play.Image)] = play.Image;
  if (!play.Thumbnail.empty()) out["thumb" + extOf(play.Thumbnail)] = play.Thumbnail;
  size_t gallery = 0;
  for (size_t i = 0; i < play.Images.size() && gallery < kMaxGalleryPictures; i++) {
    const std::string& url = play.Images[i];
    if (url.empty()) continue;
    // The number is the index into Images, not the count kept, so empty entries leave gaps: {"",
    // "u"} gives gallery/1.
    out["gallery/" + std::to_string(i) + extOf(url)] = url;
    gallery++;
  }
  return out;
}

bool isAssetName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || !library::IsPictureExtension(name.substr(dot))) return false;
  std::string_view stem = name.substr(0, dot);
  if (stem == "cover" || stem == "thumb") return true;
  if (!stem.starts_with("gallery/")) return false;
  // 8 is the length of "gallery/".
  std::string_view number = stem.substr(8);
  // The decimal form std::to_string gives: digits, no leading zero, within 64 bits.
  if (number.empty() || number.size() > 19 || (number.size() > 1 && number[0] == '0')) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace syncer
