#include "settings/atomic.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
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

util::Status writeAtomic(const std::string& path, std::string_view text) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  TRY(platform::MakeFolders(dir, 0755));
  auto tmp = TRY(platform::CreateTemp(dir, "." + target.filename().string() + ".tmp-", 0600));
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

util::Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value) {
  return writeAtomic(path, util::Dump(value, 2));
}

util::Status WriteJSONAtomic(const std::string& path, EncodedJSON json) { return writeAtomic(path, json.text); }

}  // namespace settings
