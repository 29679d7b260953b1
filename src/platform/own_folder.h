#pragma once
// A folder that only this account may use, such as the program's state folder.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/walk_step.h"
#include "util/error.h"

namespace platform {

// Makes sure the existing folder at path (links followed) belongs to this process's account and
// is open to no one else. Another owner is the error ErrForeignOwner, and nothing is changed. A
// mode that lets the group or others in is narrowed to 0700; the result is then the mode the
// folder had, else nothing.
util::Result<std::optional<mode_t>> KeepFolderPrivate(const std::string& path);

}  // namespace platform
