#include "platform/free_space.h"

#include <sys/stat.h>

#include "util/path.h"

namespace platform {

namespace {

// The lexical parent: "/a/b" gives "/a", "/a" and "/" give "/", "a" gives ".".
std::string parentOf(const std::string& path) {
  std::string clean = util::CleanPath(path);
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

}  // namespace

std::optional<uint64_t> FreeSpaceNear(const std::string& path) {
  std::string p = path;
  for (;;) {
    if (auto free = FreeBytes(p)) return *free;
    std::string parent = parentOf(p);
    if (parent == p) return std::nullopt;
    // A path that exists but has no volume figures gives no answer; only a missing one is
    // measured on its nearest existing parent.
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return std::nullopt;
    p = std::move(parent);
  }
}

}  // namespace platform
