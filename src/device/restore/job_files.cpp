#include "device/restore/job_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include "platform/fd.h"

namespace device {

namespace {

util::Status writeAll(int flags, const std::string& path, std::span<const unsigned char> data, mode_t mode = 0644,
                      bool forceMode = false) {
  platform::Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.Get() < 0) return util::Fail(platform::SysError("open", path, errno));
  if (forceMode && ::fchmod(fd.Get(), mode) != 0) return util::Fail(platform::SysError("chmod", path, errno));
  TRY(platform::WriteAll(fd.Get(), path, data));
  if (fd.Close() != 0) return util::Fail(platform::SysError("close", path, errno));
  return {};
}

}  // namespace

util::Status makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return util::Fail(platform::SysError("mkdir", path, errno));
  return {};
}

util::Status writeFile(const std::string& path, std::span<const unsigned char> data) {
  return writeAll(O_TRUNC, path, data);
}

util::Status writeFlashCopy(const std::string& path, std::span<const unsigned char> data) {
  return writeAll(O_TRUNC, path, data, kSecretFileMode, true);
}

util::Status writeFile(const std::string& path, const std::string& text) {
  return writeFile(path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

util::Status appendLine(const std::string& path, const std::string& line) {
  std::string text = line + "\n";
  return writeAll(O_APPEND, path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace device
