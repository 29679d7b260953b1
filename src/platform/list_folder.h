#pragma once
// The entries of one folder, read the same way wherever a tree is walked.
#include <string>
#include <vector>

#include "platform/fd.h"
#include "util/error.h"

namespace platform {

struct FolderEntry {
  std::string name;
  bool folder = false;  // a folder in its own right; a link to one is not
};

// Whether a link standing at the listed path itself is listed through; links inside are never
// followed.
enum class AtLink { Refuse, Follow };

// The entries of a folder in byte order of their names, "." and ".." left out. Errors read
// "open <path>: <reason>" (a missing folder's carries ErrNotExist) or "read <path>: <reason>".
util::Result<std::vector<FolderEntry>> ListFolder(const std::string& path, AtLink atLink);
// The same for an open folder, read through a descriptor of its own: whatever stands at its
// path now is not looked at. Errors name dir's path.
util::Result<std::vector<FolderEntry>> ListFolder(const Folder& dir);

}  // namespace platform
