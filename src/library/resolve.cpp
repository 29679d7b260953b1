/*
 * Maps a library-relative picture path, as a request gives it, to a file below Root. MediaPath
 * makes every check and returns the cleaned relative path, and Resolve only joins that result to
 * Root.
 */
#include "library/library.h"
#include "util/format.h"
#include "util/path.h"

namespace library {

std::optional<std::string> Library::MediaPath(std::string_view relative) const {
  // A decoded %00 would cut the path short at the file system.
  if (Root.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  // Cleaned as an absolute path and then stripped of its leading slash, so the result is always
  // relative to Root.
  std::string cleaned = util::CleanPath("/" + std::string(relative));
  std::string_view path = std::string_view(cleaned).substr(1);
  // Any "..", even inside a name such as "a..b.png", is refused.
  if (path.empty() || path.find("..") != std::string_view::npos) return std::nullopt;
  // Each prefix includes its slash, so "vovud" alone or "avatarsx/a.png" is refused.
  if (!path.starts_with("vovud/") && !path.starts_with("avatars/")) return std::nullopt;
  if (!IsPictureName(path)) return std::nullopt;
  return std::string(path);
}

bool IsPictureExtension(std::string_view ext) {
  for (std::string_view served : {".gif", ".jpg", ".jpeg", ".png", ".webp"}) {
    if (ext == served) return true;
  }
  return false;
}

bool IsPictureName(std::string_view name) {
  // When there is no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
  name = name.substr(name.rfind('/') + 1);
  size_t dot = name.rfind('.');
  // The extension runs from the last dot, dot included, and is lowered before the compare:
  // "a.tar.PNG" gives ".png" and passes, while "png" with no dot fails.
  return dot != std::string_view::npos && IsPictureExtension(util::Lower(name.substr(dot)));
}

std::optional<std::string> Library::Resolve(std::string_view relative) const {
  auto path = MediaPath(relative);
  if (!path) return std::nullopt;
  return util::JoinPath({Root, *path});
}

}  // namespace library
