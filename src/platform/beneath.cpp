#include "platform/beneath.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace platform {

namespace {

std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    if (!element.empty() && element != ".") out.push_back(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

util::Result<Fd> OpenBeneath(const std::string& root, std::string_view relative, int flags) {
  const std::string named = root + "/" + std::string(relative);
  auto failed = [&](int err) { return util::Fail(SysError("open", named, err)); };
  // The kernel would cut a name at a NUL byte and open something else.
  if (root.find('\0') != std::string::npos || relative.find('\0') != std::string_view::npos) return failed(EINVAL);
  std::vector<std::string_view> elements = elementsOf(relative);
  for (auto e : elements) {
    if (e == "..") return failed(EACCES);
  }

  if (elements.empty()) {
    Fd whole(::open(root.c_str(), flags | O_CLOEXEC));
    if (whole.Get() < 0) return failed(errno);
    return whole;
  }
  std::optional<Fd> dir;
  dir.emplace(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir->Get() < 0) return failed(errno);
  for (size_t i = 0; i + 1 < elements.size(); i++) {
    std::string name(elements[i]);
    int next = ::openat(dir->Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return failed(errno);
    dir.emplace(next);
  }
  std::string last(elements.back());
  Fd file(::openat(dir->Get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (file.Get() < 0) return failed(errno);
  return file;
}

}  // namespace platform
