#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "factory/factory.h"
#include "firmware/file.h"

namespace factory {

namespace {

util::Error sysError(const char* op, const std::string& path, int err) {
  return util::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Creates the folder and its parents, each with mode 0755.
util::Status mkdirAll(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(sysError("mkdir", p.string(), ENOTDIR));
  }
  if (p.has_parent_path() && p.parent_path() != p) TRY(mkdirAll(p.parent_path()));
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
    return util::Fail(sysError("mkdir", p.string(), errno));
  }
  return {};
}

// Whether the file on disk already holds the row's bytes. Reads at most one byte past the
// expected size, whatever sits at the path.
bool current(const Segment& row, const std::string& path) {
  auto f = firmware::File::Open(path);
  if (!f) return false;
  auto data = f->ReadAtMost(static_cast<size_t>(row.Size) + 1);
  return data && check(row, *data).has_value();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

util::Status writeFile(const std::string& path, std::span<const unsigned char> data) {
  // A stale temporary file goes first, so a link left in its place is never followed.
  ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return util::Fail(sysError("open", path, errno));
  if (::fchmod(fd.get(), 0644) != 0) return util::Fail(sysError("chmod", path, errno));
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(sysError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return util::Fail(sysError("sync", path, errno));
  if (::close(fd.release()) != 0) return util::Fail(sysError("close", path, errno));
  return {};
}

// Writes a temporary file beside path and renames it into place, so path is always whole.
util::Status replace(const std::string& path, std::span<const unsigned char> data) {
  std::string tmp = path + ".tmp";
  if (auto st = writeFile(tmp, data); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::Fail(util::Errorf("rename {} {}: {}", tmp, path, std::strerror(err)));
  }
  return {};
}

}  // namespace

util::Result<std::string> extractSet(const std::string& dir, std::span<const Segment> segments,
                                     const Source& read) {
  TRY(verifySet(segments, read));
  std::string folder = (std::filesystem::path(dir) / SetName).string();
  TRY(mkdirAll(folder));
  for (const auto& row : segments) {
    std::string path = (std::filesystem::path(folder) / row.Name).string();
    if (current(row, path)) continue;
    auto data = TRY(read(fmt::format("firmware/{}", row.Name)));
    TRY(replace(path, data));
  }
  return folder;
}

util::Result<std::string> Extract(const std::string& dir) {
  return extractSet(dir, Segments, ReadCarried);
}

}  // namespace factory
