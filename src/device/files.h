#pragma once
// Folders and whole-file writes for the copies the device jobs keep.
#include <span>
#include <string>

#include "util/error.h"

namespace device {

// Creates the folder and its missing parents, each with mode 0755.
util::Status makeFolders(const std::string& path);

// Writes data to tmp (mode 0644) and renames it over path, so path is never seen half
// written. A stale tmp is removed first and a link there is never followed.
util::Status writeThroughTemp(const std::string& path, const std::string& tmp, std::span<const unsigned char> data);

}  // namespace device
