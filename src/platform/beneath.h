#pragma once
// Opening and making files and folders below a folder without leaving it through a link: for
// paths that come from outside (a request, a play's name) into a folder whose content others may
// have planted.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/error.h"

namespace platform {

// Opens `relative` below `root`, one element at a time, refusing a link at any element below the
// root (the root itself may be one: the user chose it) and anything below the root that belongs
// to another account: what another account can change is never the library's, for reads as for
// writes. `flags` are open(2) flags for the last element; close-on-exec and no-follow are always
// added. Empty and "." elements are skipped; a ".." element is refused (EACCES). A link anywhere
// fails with ELOOP, something else where a folder goes with ENOTDIR. Errors read
// "open <root>/<relative>: <reason>", or "open <its path>: the folder belongs to another account
// (uid N)" ("the file" for the last element). Every refusal (a link, no folder where one goes, "..",
// another account's) carries ErrRefusedFolder.
util::Result<Fd> OpenBeneath(const std::string& root, std::string_view relative, int flags);

// The folder at path, held open; a link there is followed (a folder the user chose). Errors read
// "open <path>: <reason>".
util::Result<Folder> OpenFolder(const std::string& path);

// A file or folder below the root that cannot be used whatever is tried again: a link or
// something else that is no folder (or file) where one goes, a ".." element, or one of another
// account. Every such refusal of OpenBeneath, MakeFoldersAt and the reads below carries it.
inline constexpr util::Sentinel ErrRefusedFolder{"refused folder below the library"};

// Makes the missing folders of `relative` below `base` (each with mode, less the umask) and opens
// the last, one element at a time, never through a link: a link at any element is refused as
// "mkdir <its path>: Too many levels of symbolic links", anything else that is no folder as
// "mkdir <its path>: Not a directory". Each folder below base must belong to this process's
// account (looked at on the folder opened): another account could change what is put there, so
// its folder is refused as "mkdir <its path>: the folder belongs to another account (uid N)".
// Empty and "." elements are skipped; ".." is refused (EACCES). Every refusal carries
// ErrRefusedFolder. An empty `relative` opens base again.
util::Result<Folder> MakeFoldersAt(const Folder& base, std::string_view relative, mode_t mode = 0755);
// The same below `root`, which is made with its parents when missing, may itself be a link and
// may belong to anyone.
util::Result<Folder> MakeFoldersBeneath(const std::string& root, std::string_view relative, mode_t mode = 0755);

// The whole content of the regular file at `relative` below `root`, opened as OpenBeneath opens
// it (no link, nothing of another account's below the root) and without blocking, under
// ReadFile's rules and limit. Anything but a regular file is refused ("read <path>: not a regular
// file").
util::Result<std::string> ReadFileBeneath(const std::string& root, std::string_view relative, size_t limit);

// The size of the regular file at `relative` below `root`, looked up as OpenBeneath opens it. A
// missing one's error carries ErrNotExist; a link, anything but a regular file and a file of
// another account are refused ("stat <path>: <reason>").
util::Result<int64_t> FileSizeBeneath(const std::string& root, std::string_view relative);
// The same, -1 for every failure.
int64_t RegularFileSizeBeneath(const std::string& root, std::string_view relative);

// Says in the process log why something below the library root is treated as absent, when it was
// refused (an error carrying ErrRefusedFolder); `what` names it ("the library index"). A missing
// file or any other failure is not told. Each line is told once, so a page that asks again and
// again does not fill the log.
void LogRefusal(std::string_view what, const util::Error& err);

}  // namespace platform
