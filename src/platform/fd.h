#pragma once
// An owned file descriptor, an open folder, and the error text the file code shares:
// "<op> <path>: <reason>".
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

// A missing file or folder: every SysError for ENOENT carries it, so callers can test for it by
// identity whatever the step that found the path missing.
inline constexpr util::Sentinel ErrNotExist{"file does not exist"};

// "<op> <path>: <reason>", the reason being strerror(err).
util::Error SysError(std::string_view op, std::string_view path, int err);

// Closes its descriptor when it goes, so no error path leaks one.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int Get() const { return fd_; }
  // Hands the descriptor over; this one then owns nothing.
  int Release();
  // Closes now so a failed close can be reported; the destructor then does nothing.
  int Close();

 private:
  int fd_;
};

// A folder held open, so that what is made in it lands there whatever is put at its path
// meanwhile; path names it in messages.
struct Folder {
  Fd fd;
  std::string path;

  // The path of an entry of the folder, for messages.
  std::string PathOf(std::string_view name) const;
};

// Writes every byte, going on after interrupted writes; errors read "write <path>: <reason>".
util::Status WriteAll(int fd, std::string_view path, std::span<const unsigned char> data);

}  // namespace platform
