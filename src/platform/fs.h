#pragma once
// Folders, and files replaced whole. Errors read "<op> <path>: <reason>".
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/error.h"

namespace platform {

// Creates the folder and its missing parents, each with the given mode (less the umask); an
// existing folder is fine and keeps its mode.
util::Status MakeFolders(const std::string& path, mode_t mode = 0755);

// rename(2); the error reads "rename <from> <to>: <reason>".
util::Status Rename(const std::string& from, const std::string& to);

// The size of the regular file at path (links followed); -1 when it is missing, cannot be
// examined or is not a regular file.
int64_t RegularFileSize(const std::string& path);

// The whole content of a file of at most `limit` bytes. A missing file's error carries
// ErrNotExist; a longer one (also one that never ends, such as a device) is refused as
// "read <path>: File too large" once `limit` bytes are passed, so it never costs more memory
// than that; a pipe or other file that would block is refused instead of waited on.
util::Result<std::string> ReadFile(const std::string& path, size_t limit);
// The same for a file already open for reading (without blocking), from where it stands; path
// names it in messages.
util::Result<std::string> ReadOpenFile(const Fd& fd, const std::string& path, size_t limit);

// A new file that no one else has opened: created exclusively in dir as prefix + a random decimal
// number, with exactly the given mode whatever the umask. Removing it is the caller's job.
struct TempFile {
  Fd fd;
  std::string path;
  std::string name;  // in its folder
};
util::Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix, mode_t mode = 0600);
// The same in an open folder, whatever stands at its path now.
util::Result<TempFile> CreateTempAt(const Folder& dir, const std::string& prefix, mode_t mode = 0600);

// renameat(2) between open folders: a link at `to` is replaced, never followed. The error reads
// "rename <from's path> <to's path>: <reason>".
util::Status RenameAt(const Folder& fromDir, std::string_view from, const Folder& toDir, std::string_view to);

// Flushes a folder's entries to stable storage, so a rename into it survives a power cut.
util::Status SyncFolder(const std::string& path);
util::Status SyncFolder(const Folder& dir);

// Writes data to a temporary file of its own in path's folder (CreateTemp: the given mode
// whatever the umask; then synced) and renames it over path, then syncs the folder, so path is
// never seen half written and the new name survives a crash. The temporary's name is hidden
// (".<name>.tmp." and a random number), so two replacements of one file never touch each
// other's half-written file and nothing left behind by an earlier one is in the way; on failure
// it is gone.
util::Status ReplaceFile(const std::string& path, std::span<const unsigned char> data, mode_t mode = 0644);
// The same, with the temporary's name beginning with `tmp` + "." (a random number follows); a
// stale file or link at exactly `tmp`, where earlier versions kept their one temporary, is
// removed.
util::Status ReplaceFile(const std::string& path, const std::string& tmp, std::span<const unsigned char> data,
                         mode_t mode = 0644);
// ReplaceFile of the file `name` in an open folder, through a temporary of the same naming made
// in that folder: a link at the name is replaced, never written through.
util::Status ReplaceFileAt(const Folder& dir, std::string_view name, std::span<const unsigned char> data,
                           mode_t mode = 0644);

}  // namespace platform
