#pragma once
// Folders, and files replaced whole. Errors read "<op> <path>: <reason>".
#include <sys/types.h>

#include <span>
#include <string>

#include "platform/fd.h"
#include "util/error.h"

namespace platform {

// Creates the folder and its missing parents, each with the given mode (less the umask); an
// existing folder is fine and keeps its mode.
util::Status MakeFolders(const std::string& path, mode_t mode = 0755);

// The whole content of a file. A missing file's error carries ErrNotExist; a pipe or other file
// that would block is refused instead of waited on.
util::Result<std::string> ReadFile(const std::string& path);

// A new file that no one else has opened: created exclusively in dir as prefix + a random decimal
// number, with exactly the given mode whatever the umask. Removing it is the caller's job.
struct TempFile {
  Fd fd;
  std::string path;
};
util::Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix, mode_t mode = 0600);

// Flushes a folder's entries to stable storage, so a rename into it survives a power cut.
util::Status SyncFolder(const std::string& path);

// Writes data to tmp (the given mode whatever the umask, synced) and renames it over path, so path
// is never seen half written. A stale tmp is removed first and a link there is never followed;
// on failure tmp is gone.
util::Status ReplaceFile(const std::string& path, const std::string& tmp, std::span<const unsigned char> data,
                         mode_t mode = 0644);

}  // namespace platform
