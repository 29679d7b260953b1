#include "settings/atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/fs.h"
#include "util/json.h"

namespace settings {

namespace {

// What a temporary file of the file `name` is called, up to its random part: the writer's own
// naming, and the one earlier versions of the program used (a run killed mid-write leaves either
// behind).
std::array<std::string, 2> tempPrefixes(std::string_view name) {
  const std::string dot = "." + std::string(name);
  return {dot + ".tmp.", dot + ".tmp-"};
}

// name is prefix followed by the random part as temporaries are named: a decimal number that fits
// 64 bits.
bool isTempName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 20) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct dirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::span<const unsigned char> bytesOf(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

util::Status writeAtomic(const std::string& path, std::string_view text) {
  std::filesystem::path target(path);
  TRY(platform::MakeFolders(target.has_parent_path() ? target.parent_path().string() : ".", 0755));
  return platform::ReplaceFile(path, bytesOf(text), 0600);
}

}  // namespace

void RemoveStaleTemporaries(const std::string& path) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  // The folder itself is not followed through a link either.
  platform::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return;
  RemoveStaleTemporaries(platform::Folder{std::move(fd), dir}, target.filename().string());
}

void RemoveStaleTemporaries(const platform::Folder& dir, std::string_view name) {
  const auto prefixes = tempPrefixes(name);
  // The listing gets a descriptor of its own; dir's stays with its owner.
  int fd = ::openat(dir.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<DIR, dirClose> folder(::fdopendir(fd));
  if (!folder) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(folder.get())) {
    if (!isTempName(e->d_name, prefixes[0]) && !isTempName(e->d_name, prefixes[1])) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
}

util::Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value) {
  return writeAtomic(path, util::Dump(value, kJSONIndent));
}

util::Status WriteJSONAtomic(const std::string& path, EncodedJSON json) { return writeAtomic(path, json.text); }

util::Status WriteJSONAtomic(const platform::Folder& dir, std::string_view name, EncodedJSON json) {
  return platform::ReplaceFileAt(dir, name, bytesOf(json.text), 0600);
}

}  // namespace settings
