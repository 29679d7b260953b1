#include "settings/atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/fs.h"
#include "util/json.h"

namespace settings {

namespace {

// What a temporary file of target is called, up to its random part: the writer's own naming, and
// the one earlier versions of the program used (a run killed mid-write leaves either behind).
std::array<std::string, 2> tempPrefixes(const std::filesystem::path& target) {
  const std::string dot = "." + target.filename().string();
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

util::Status writeAtomic(const std::string& path, std::string_view text) {
  std::filesystem::path target(path);
  TRY(platform::MakeFolders(target.has_parent_path() ? target.parent_path().string() : ".", 0755));
  return platform::ReplaceFile(path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
                               0600);
}

}  // namespace

void RemoveStaleTemporaries(const std::string& path) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  const auto prefixes = tempPrefixes(target);
  // The folder itself is not followed through a link either.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

}  // namespace settings
