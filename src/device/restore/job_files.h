#pragma once
// The files of a restore or backup job: written in place under their final names, since a
// half-written backup is still worth keeping next to the job's log.
#include <sys/types.h>

#include <span>
#include <string>

#include "util/error.h"

namespace device {

// Files holding the gadget's identity area.
inline constexpr mode_t kSecretFileMode = 0600;

// Creates one folder (mode 0755); an existing one is an error, and so is a missing parent.
util::Status makeFolder(const std::string& path);
// Creates or truncates the file (mode 0644) and writes the bytes.
util::Status writeFile(const std::string& path, std::span<const unsigned char> data);
util::Status writeFile(const std::string& path, const std::string& text);
// Flash contents (identity-area copies, whole-flash images) carry the gadget's keys: created or
// truncated, and left readable by the owner only whatever the file's earlier mode.
util::Status writeFlashCopy(const std::string& path, std::span<const unsigned char> data);
// Appends one line and a line feed, creating the file (mode 0644) when it is missing.
util::Status appendLine(const std::string& path, const std::string& line);

}  // namespace device
