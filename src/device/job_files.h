#pragma once
// The files of a restore or backup job: written in place under their final names, since a
// half-written backup is still worth keeping next to the job's log.
#include <span>
#include <string>

#include "util/error.h"

namespace device {

// Creates one folder (mode 0755); an existing one is an error, and so is a missing parent.
util::Status makeFolder(const std::string& path);
// Creates or truncates the file (mode 0644) and writes the bytes.
util::Status writeFile(const std::string& path, std::span<const unsigned char> data);
util::Status writeFile(const std::string& path, const std::string& text);
// Appends one line and a line feed, creating the file (mode 0644) when it is missing.
util::Status appendLine(const std::string& path, const std::string& line);

}  // namespace device
