#include "device/restore/job_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/fs.h"

namespace device {

namespace {

std::span<const unsigned char> bytesOf(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

util::Status writeLogFile(int flags, const std::string& path, const std::string& text) {
  platform::Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  if (fd.Get() < 0) return util::Fail(platform::SysError("open", path, errno));
  TRY(platform::WriteAll(fd.Get(), path, bytesOf(text)));
  if (fd.Close() != 0) return util::Fail(platform::SysError("close", path, errno));
  return {};
}

}  // namespace

util::Status makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return util::Fail(platform::SysError("mkdir", path, errno));
  return {};
}

std::string incompleteName(const std::string& path) { return path + ".incomplete"; }

util::Result<jobFile> jobFile::Create(const std::string& path, mode_t mode) {
  std::string part = incompleteName(path);
  platform::Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.Get() < 0) return util::Fail(platform::SysError("open", part, errno));
  if (::fchmod(fd.Get(), mode) != 0) return util::Fail(platform::SysError("chmod", part, errno));
  return jobFile(std::move(fd), path, std::move(part));
}

util::Status jobFile::Append(std::span<const unsigned char> data) { return platform::WriteAll(fd_.Get(), part_, data); }

util::Status jobFile::Sync() {
  if (::fsync(fd_.Get()) != 0) return util::Fail(platform::SysError("sync", part_, errno));
  return {};
}

util::Result<esp::Bytes> jobFile::ReadBack() {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return util::Fail(platform::SysError("stat", part_, errno));
  esp::Bytes back(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < back.size()) {
    ssize_t n = ::pread(fd_.Get(), back.data() + got, back.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(platform::SysError("read", part_, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  back.resize(got);
  return back;
}

util::Status jobFile::Finish() {
  if (fd_.Close() != 0) return util::Fail(platform::SysError("close", part_, errno));
  TRY(platform::Rename(part_, path_));
  std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  return platform::SyncFolder(folder.empty() ? "." : folder.string());
}

util::Status saveFile(const std::string& path, std::span<const unsigned char> data, mode_t mode) {
  auto file = TRY(jobFile::Create(path, mode));
  TRY(file.Append(data));
  TRY(file.Sync());
  return file.Finish();
}

util::Status saveFile(const std::string& path, const std::string& text) { return saveFile(path, bytesOf(text)); }

util::Status writeLog(const std::string& path, const std::string& text) {
  return writeLogFile(O_TRUNC, path, text);
}

util::Status appendLine(const std::string& path, const std::string& line) {
  return writeLogFile(O_APPEND, path, line + "\n");
}

}  // namespace device
