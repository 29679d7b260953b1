#pragma once
// The files of a restore or backup job. Copies of the flash and reports are flushed to disk
// before the job reports them, and each is written under "<name>.incomplete" until it is whole,
// so a file under its final name is never a torn one. No file is opened through a link planted
// at its name.
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "esp/loader.h"
#include "platform/fd.h"
#include "util/error.h"

namespace device {

// The free space a backup folder must have beyond what a backup writes into it.
inline constexpr uint64_t kBackupSpare = 0x2000000;  // 32 MiB

// Files holding the gadget's identity area.
inline constexpr mode_t kSecretFileMode = 0600;

// Creates one folder (mode 0755); an existing one is an error, and so is a missing parent.
util::Status makeFolder(const std::string& path);

// The name a file has until it is whole.
std::string incompleteName(const std::string& path);

// A file filled piece by piece: a fresh file at incompleteName(path) (whatever is at that name
// is refused), renamed to path by Finish once it is whole and flushed. What was written stays
// under the incomplete name when the job fails first.
class jobFile {
 public:
  // mode applies whatever the umask and whatever an earlier file had.
  static util::Result<jobFile> Create(const std::string& path, mode_t mode);
  jobFile(jobFile&&) noexcept = default;
  jobFile& operator=(jobFile&&) = delete;

  util::Status Append(std::span<const unsigned char> data);
  // Flushes what was written to disk.
  util::Status Sync();
  // The whole content as the file holds it.
  util::Result<esp::Bytes> ReadBack();
  // Gives the file its final name, durably.
  util::Status Finish();

  const std::string& partPath() const { return part_; }

 private:
  jobFile(platform::Fd fd, std::string path, std::string part)
      : fd_(std::move(fd)), path_(std::move(path)), part_(std::move(part)) {}
  platform::Fd fd_;
  std::string path_;
  std::string part_;
};

// A whole file at once through jobFile: written, flushed and renamed into place.
util::Status saveFile(const std::string& path, std::span<const unsigned char> data, mode_t mode = 0644);
util::Status saveFile(const std::string& path, const std::string& text);

// Log files, best effort: neither flushed nor renamed. Created or truncated (mode 0644) and
// written whole, or appended to (created when missing).
util::Status writeLog(const std::string& path, const std::string& text);
util::Status appendLine(const std::string& path, const std::string& line);

}  // namespace device
