/*
 * Writes job files in place under their final names. writeAll opens with an extra flag that
 * decides truncation or appending, loops until every byte is written and closes explicitly so that
 * close errors are caught. writeFile and appendLine only choose that flag, and makeFolder is a
 * single mkdir.
 */
#include "device/job_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace device {

namespace {

util::Error sysError(const char* op, const std::string& path, int err) {
  return util::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Owns one open file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so a failed close is seen; the destructor then does nothing.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

util::Status writeAll(int flags, const std::string& path, std::span<const unsigned char> data) {
  // O_NOCTTY keeps a terminal path from becoming the controlling terminal. Mode 0644 applies only
  // on creation and is masked by the umask.
  int raw = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (raw < 0) return util::Fail(sysError("open", path, errno));
  Fd fd(raw);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(sysError("write", path, errno));
    }
    // A partial write advances the span, and the loop writes the rest.
    data = data.subspan(static_cast<size_t>(n));
  }
  if (fd.close() != 0) return util::Fail(sysError("close", path, errno));
  return {};
}

}  // namespace

util::Status makeFolder(const std::string& path) {
  // No EEXIST tolerance, so an existing folder is an error.
  if (::mkdir(path.c_str(), 0755) != 0) return util::Fail(sysError("mkdir", path, errno));
  return {};
}

util::Status writeFile(const std::string& path, std::span<const unsigned char> data) {
  return writeAll(O_TRUNC, path, data);
}

util::Status writeFile(const std::string& path, const std::string& text) {
  return writeFile(path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

util::Status appendLine(const std::string& path, const std::string& line) {
  std::string text = line + "\n";
  return writeAll(O_APPEND, path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace device
