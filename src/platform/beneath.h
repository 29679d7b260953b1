#pragma once
// Opening and making files and folders below a folder without leaving it through a link: for
// paths that come from outside (a request, a play's name) into a folder whose content others may
// have planted.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/error.h"

namespace platform {

// Opens `relative` below `root`, one element at a time, refusing a link at any element below the
// root (the root itself may be one: the user chose it). `flags` are open(2) flags for the last
// element; close-on-exec and no-follow are always added. Empty and "." elements are skipped; a
// ".." element is refused (EACCES). A link anywhere fails with ELOOP, or ENOTDIR where a folder
// was needed. Errors read "open <root>/<relative>: <reason>".
util::Result<Fd> OpenBeneath(const std::string& root, std::string_view relative, int flags);

// The folder at path, held open; a link there is followed (a folder the user chose). Errors read
// "open <path>: <reason>".
util::Result<Folder> OpenFolder(const std::string& path);

// Makes the missing folders of `relative` below `base` (each with mode, less the umask) and opens
// the last, one element at a time, never through a link: a link at any element is refused as
// "mkdir <its path>: Too many levels of symbolic links", anything else that is no folder as
// "mkdir <its path>: Not a directory". Empty and "." elements are skipped; ".." is refused
// (EACCES). An empty `relative` opens base again.
util::Result<Folder> MakeFoldersAt(const Folder& base, std::string_view relative, mode_t mode = 0755);
// The same below `root`, which is made with its parents when missing and may itself be a link.
util::Result<Folder> MakeFoldersBeneath(const std::string& root, std::string_view relative, mode_t mode = 0755);

// The size of the regular file at `relative` below `root`; -1 when it is missing, cannot be
// examined, is no regular file, or it or a folder on the way below the root is a link.
int64_t RegularFileSizeBeneath(const std::string& root, std::string_view relative);

}  // namespace platform
