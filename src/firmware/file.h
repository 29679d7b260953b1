#pragma once
// A read-only file handle for the image checks. Opening never blocks, even on a FIFO or a
// terminal, so a hostile path cannot hang a check; errors read "<op> <path>: <reason>".
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "util/error.h"

namespace firmware {

class File {
 public:
  static util::Result<File> Open(const std::string& path);
  // The file open at fd, read from its start through a descriptor of its own (it shares the
  // offset, so one reader at a time): the very file that was written or checked there, whatever
  // its path names meanwhile. path names it in messages.
  static util::Result<File> Reopen(int fd, const std::string& path);
  File(File&&) noexcept = default;
  File& operator=(File&&) = delete;

  struct Info {
    int64_t size;
    bool regular;
  };
  util::Result<Info> Stat() const;
  // Fills buf as far as the file allows; fewer bytes than asked only at end of file.
  util::Result<size_t> ReadFull(std::span<unsigned char> buf);
  // Reads on to the end of the file, but never more than `limit` bytes.
  util::Result<std::vector<unsigned char>> ReadAtMost(size_t limit);

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  platform::Fd fd_;
  std::string path_;
};

}  // namespace firmware
