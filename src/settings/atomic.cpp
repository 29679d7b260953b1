#include "settings/atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/fd.h"
#include "platform/fs.h"
#include "util/json.h"

namespace settings {

namespace {

// Removes the temporary name on every way out except a completed rename, after which the name
// belongs to nobody (or, with random names, to another writer).
struct RemoveUnlessRenamed {
  const std::string& path;
  bool renamed = false;
  ~RemoveUnlessRenamed() {
    if (!renamed) ::unlink(path.c_str());
  }
};

// What a temporary file of target is called, up to its random part.
std::string tempPrefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".tmp-"; }

// name is prefix followed by the random part as CreateTemp writes it: a decimal number that
// fits 64 bits.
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
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  TRY(platform::MakeFolders(dir, 0755));
  auto tmp = TRY(platform::CreateTemp(dir, tempPrefix(target), 0600));
  RemoveUnlessRenamed cleanup{tmp.path};

  auto written = platform::WriteAll(tmp.fd.Get(), tmp.path,
                                    std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  if (written && ::fsync(tmp.fd.Get()) != 0) written = util::Fail(platform::SysError("sync", tmp.path, errno));
  int closed = tmp.fd.Close();
  int closeErr = errno;
  if (!written) return written;
  if (closed != 0) return util::Fail(platform::SysError("close", tmp.path, closeErr));

  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    return util::Fail(platform::SysError("rename", tmp.path + " " + path, errno));
  }
  cleanup.renamed = true;
  // The new document is in place either way; a folder that cannot be synced (some file systems
  // refuse) only weakens what survives a power cut, so it does not fail the write.
  (void)platform::SyncFolder(dir);  // best-effort
  return {};
}

}  // namespace

void RemoveStaleTemporaries(const std::string& path) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  const std::string prefix = tempPrefix(target);
  // The folder itself is not followed through a link either.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<DIR, dirClose> folder(::fdopendir(fd));
  if (!folder) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(folder.get())) {
    if (!isTempName(e->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
}

util::Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value) {
  return writeAtomic(path, util::Dump(value, 2));
}

util::Status WriteJSONAtomic(const std::string& path, EncodedJSON json) { return writeAtomic(path, json.text); }

}  // namespace settings
