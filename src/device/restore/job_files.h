#pragma once
// The files of a restore or backup job. The job folder is opened once and every file of the job
// is made inside that open folder, so a folder or link put at the folder's path during the job
// receives nothing. Copies of the flash and reports are flushed to disk before the job reports
// them, and each is written under "<name>.incomplete" until it is whole, so a file under its
// final name is never a torn one. No file is opened through a link planted at its name.
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "esp/loader.h"
#include "platform/fd.h"
#include "util/error.h"

namespace device {

// The free space a backup folder must have beyond what a backup writes into it.
inline constexpr uint64_t kBackupSpare = 0x2000000;  // 32 MiB

// Files holding the gadget's identity area.
inline constexpr mode_t kSecretFileMode = 0600;

// The name a file has until it is whole.
std::string incompleteName(const std::string& path);

// An open folder that the job's files are made in.
class jobFolder {
 public:
  // Creates the folder `name` (mode 0755) in the existing folder `parent`, opens it through no
  // link and flushes `parent`, so the new folder's entry survives a power cut. An existing
  // folder of that name is an error ("mkdir <path>: File exists").
  static util::Result<jobFolder> Make(const std::string& parent, const std::string& name);
  // An existing folder.
  static util::Result<jobFolder> Open(const std::string& path);
  jobFolder(jobFolder&&) noexcept = default;
  jobFolder& operator=(jobFolder&&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.Get(); }
  // The path of a file in the folder, for messages and results.
  std::string pathOf(std::string_view name) const;
  // Flushes the folder's entries to disk.
  util::Status Sync() const;

 private:
  jobFolder(platform::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::Fd fd_;
  std::string path_;
};

// A file filled piece by piece: a fresh file at incompleteName(name) in the folder (whatever is
// at that name is refused), renamed to name by Finish once it is whole and flushed. What was
// written stays under the incomplete name when the job fails first.
class jobFile {
 public:
  // mode applies whatever the umask and whatever an earlier file had.
  static util::Result<jobFile> Create(const jobFolder& folder, const std::string& name, mode_t mode);
  jobFile(jobFile&&) noexcept = default;
  jobFile& operator=(jobFile&&) = delete;

  util::Status Append(std::span<const unsigned char> data);
  // Flushes what was written to disk.
  util::Status Sync();
  // The whole content as the file holds it.
  util::Result<esp::Bytes> ReadBack();
  // Gives the file its final name, then flushes the folder so the name stays. When only the
  // flush fails the file is already under its final name: location() tells.
  util::Status Finish();

  // Where the file is now: its incomplete name until Finish renamed it, then its final one.
  const std::string& location() const { return renamed_ ? path_ : part_; }
  bool renamed() const { return renamed_; }

 private:
  jobFile(platform::Fd fd, platform::Fd dir, std::string folder, std::string name, std::string path, std::string part)
      : fd_(std::move(fd)),
        dir_(std::move(dir)),
        folder_(std::move(folder)),
        name_(std::move(name)),
        path_(std::move(path)),
        part_(std::move(part)) {}
  platform::Fd fd_;
  platform::Fd dir_;    // the folder, held by the file for its rename and flush
  std::string folder_;  // the folder's path, for messages
  std::string name_;
  std::string path_;  // the final path
  std::string part_;  // the incomplete path
  bool renamed_ = false;
};

// A whole file at once through jobFile: written, flushed and renamed into place.
util::Status saveFile(const jobFolder& folder, const std::string& name, std::span<const unsigned char> data,
                      mode_t mode = 0644);
util::Status saveFile(const jobFolder& folder, const std::string& name, const std::string& text);

// Log files, best effort: neither flushed nor renamed. Created or truncated (mode 0644) and
// written whole, or appended to (created when missing); by path, or by name in a job folder.
util::Status writeLog(const std::string& path, const std::string& text);
util::Status appendLine(const std::string& path, const std::string& line);
util::Status writeLog(const jobFolder& folder, const std::string& name, const std::string& text);
util::Status appendLine(const jobFolder& folder, const std::string& name, const std::string& line);

}  // namespace device
