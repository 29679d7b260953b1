/*
 * Manages the job's files inside a folder held open by descriptor, with each name opened relative
 * to that folder. A file is created under a ".incomplete" name and filled with Append. It is
 * synced with Sync, can be read back with ReadBack, and is moved to its final name by Finish,
 * which then syncs the folder. saveFile runs that whole sequence at once. Log files are opened
 * without following a link; they are either rewritten whole or appended one line at a time.
 */
#include "device/restore/job_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/beneath.h"
#include "platform/walk_step.h"

namespace device {

namespace {

// O_NOFOLLOW makes the open fail when the log name is a symbolic link. There is no O_EXCL, so an
// existing log is reused.
constexpr int kLogFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// The view points into text without copying, so it is valid only while text lives.
std::span<const unsigned char> bytesOf(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Writes text to an opened log file and closes it.
util::Status fillLog(platform::Fd fd, const std::string& path, const std::string& text) {
  // The check comes first so that errno still holds the failure of the open.
  if (fd.Get() < 0) return util::Fail(platform::SysError("open", path, errno));
  TRY(platform::WriteAll(fd.Get(), path, bytesOf(text)));
  if (fd.Close() != 0) return util::Fail(platform::SysError("close", path, errno));
  return {};
}

}  // namespace

// "a.bin" becomes "a.bin.incomplete".
std::string incompleteName(const std::string& path) { return path + ".incomplete"; }

util::Result<jobFolder> jobFolder::Make(const std::string& parent, const std::string& name) {
  jobFolder root = TRY(Open(parent));
  const std::string path = root.pathOf(name);
  // mkdirat fails when the name already exists, so a job folder is never reused.
  if (::mkdirat(root.fd(), name.c_str(), 0755) != 0) return util::Fail(platform::SysError("mkdir", path, errno));
  // Through no link: whatever stands at the name now is the folder just made, or is refused.
  auto fd = platform::OpenChildFolder(root.fd(), name);
  if (!fd) return util::Fail(platform::SysError("open", path, fd.error()));
  // Syncing the parent makes the new folder entry durable.
  TRY(root.Sync());
  return jobFolder(std::move(*fd), path);
}

util::Result<jobFolder> jobFolder::Open(const std::string& path) {
  platform::Folder folder = TRY(platform::OpenFolder(path));
  return jobFolder(std::move(folder.fd), path);
}

std::string jobFolder::pathOf(std::string_view name) const {
  // "/data" and "/data/" both join with "x" to give "/data/x".
  if (path_.empty() || path_.back() == '/') return path_ + std::string(name);
  return path_ + "/" + std::string(name);
}

util::Status jobFolder::Sync() const {
  if (::fsync(fd_.Get()) != 0) return util::Fail(platform::SysError("sync", path_, errno));
  return {};
}

util::Result<jobFile> jobFile::Create(const jobFolder& folder, const std::string& name, mode_t mode) {
  const std::string partName = incompleteName(name);
  std::string part = folder.pathOf(partName);
  // The file keeps its own copy of the folder descriptor and uses it for the rename and folder
  // sync in Finish, independent of the jobFolder.
  platform::Fd dir(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (dir.Get() < 0) return util::Fail(platform::SysError("open", folder.path(), errno));
  platform::Fd fd(
      ::openat(folder.fd(), partName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.Get() < 0) return util::Fail(platform::SysError("open", part, errno));
  // fchmod applies the exact mode, which the umask may have reduced in openat.
  if (::fchmod(fd.Get(), mode) != 0) return util::Fail(platform::SysError("chmod", part, errno));
  return jobFile(std::move(fd), std::move(dir), folder.path(), name, folder.pathOf(name), std::move(part));
}

util::Status jobFile::Append(std::span<const unsigned char> data) { return platform::WriteAll(fd_.Get(), part_, data); }

util::Status jobFile::Sync() {
  if (::fsync(fd_.Get()) != 0) return util::Fail(platform::SysError("sync", part_, errno));
  return {};
}

// Reads as many bytes as fstat reports, using pread so the file offset is untouched. EINTR is
// retried, and an early end of file shrinks the result.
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
  // Closing first means a close error stops the file from getting its final name.
  if (fd_.Close() != 0) return util::Fail(platform::SysError("close", part_, errno));
  const std::string partName = incompleteName(name_);
  if (::renameat(dir_.Get(), partName.c_str(), dir_.Get(), name_.c_str()) != 0) {
    return util::Fail(platform::SysError("rename", part_ + " " + path_, errno));
  }
  // renamed_ is set before the folder sync, so callers can tell that a failed sync left a complete
  // file under its final name.
  renamed_ = true;
  if (::fsync(dir_.Get()) != 0) return util::Fail(platform::SysError("sync", folder_, errno));
  return {};
}

util::Status saveFile(const jobFolder& folder, const std::string& name, std::span<const unsigned char> data,
                      mode_t mode) {
  // The order is create, append, sync and finish; the first failure ends it and leaves the
  // ".incomplete" file behind.
  auto file = TRY(jobFile::Create(folder, name, mode));
  TRY(file.Append(data));
  TRY(file.Sync());
  return file.Finish();
}

util::Status saveFile(const jobFolder& folder, const std::string& name, const std::string& text) {
  return saveFile(folder, name, bytesOf(text));
}

util::Status writeLog(const std::string& path, const std::string& text) {
  // O_TRUNC rewrites the whole log each time; appendLine adds one line with its newline.
  return fillLog(platform::Fd(::open(path.c_str(), kLogFlags | O_TRUNC, 0644)), path, text);
}

util::Status appendLine(const std::string& path, const std::string& line) {
  return fillLog(platform::Fd(::open(path.c_str(), kLogFlags | O_APPEND, 0644)), path, line + "\n");
}

util::Status writeLog(const jobFolder& folder, const std::string& name, const std::string& text) {
  return fillLog(platform::Fd(::openat(folder.fd(), name.c_str(), kLogFlags | O_TRUNC, 0644)), folder.pathOf(name),
                 text);
}

util::Status appendLine(const jobFolder& folder, const std::string& name, const std::string& line) {
  return fillLog(platform::Fd(::openat(folder.fd(), name.c_str(), kLogFlags | O_APPEND, 0644)), folder.pathOf(name),
                 line + "\n");
}

}  // namespace device
