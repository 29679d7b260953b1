#pragma once
// Opening a file below a folder without leaving it through a link: for paths that come from
// outside (a request, a play's name) into a folder whose content others may have planted.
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

}  // namespace platform
