#pragma once
// Folders, and files replaced whole. Errors read "<op> <path>: <reason>".
#include <sys/types.h>

#include <span>
#include <string>

#include "util/error.h"

namespace platform {

// Creates the folder and its missing parents, each with mode 0755; an existing folder is fine.
util::Status MakeFolders(const std::string& path);

// Writes data to tmp (the given mode whatever the umask, synced) and renames it over path, so path
// is never seen half written. A stale tmp is removed first and a link there is never followed;
// on failure tmp is gone.
util::Status ReplaceFile(const std::string& path, const std::string& tmp, std::span<const unsigned char> data,
                         mode_t mode = 0644);

}  // namespace platform
