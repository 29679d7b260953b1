#pragma once
// Moving the library to another folder: the check made before a move may start, and the file
// steps of the move job (Manager::Move runs the job).
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/error.h"

namespace syncer {

// The desktop server answers this one with its own code, so it is tested by identity.
inline constexpr util::Sentinel ErrNotEmpty{"target folder is not empty"};
inline constexpr util::Sentinel ErrSameFolder{"same folder"};
inline constexpr util::Sentinel ErrNested{"folders must not contain each other"};

// Records the moved library's new folder (in the settings). Run on the move's job thread once
// the library is in place; when it fails, the move is undone.
using CommitStep = std::function<util::Status()>;

// Whether a library may move from `from` to `to`. Both are made absolute against the working
// folder and cleaned lexically; links are not resolved and letter case counts. Refuses the same
// folder (ErrSameFolder), folders inside each other (ErrNested) and a target that holds anything
// but ".DS_Store" (ErrNotEmpty); a target that cannot be listed gives the listing's error.
util::Status CheckMoveTarget(const std::string& from, const std::string& to);

// ---- steps of the move job ----

// The path made absolute against the working folder and cleaned lexically.
util::Result<std::string> absolutePath(const std::string& path);

// Whether path is root or lies inside it, judged lexically. A relative and an absolute path
// never contain each other.
bool within(std::string_view path, std::string_view root);

// Whether a folder counts as empty: missing, or holding nothing but ".DS_Store". Any listing
// error but a missing folder is returned.
util::Result<bool> isEmptyDir(const std::string& path);
// The same for an open folder, judged on its own descriptor: whatever stands at its path now is
// not looked at.
util::Result<bool> isEmptyDir(const platform::Folder& dir);

// Told about every chunk right after it was written to the copy.
using ProgressWriter = std::function<void(std::string_view chunk)>;

// Copies the content of the regular file `from` of the open folder fromDir into a new file `to`
// of the open folder toDir, with the source's permission bits (rwx for owner, group and others;
// neither times nor extended attributes). Where the volume keeps no such bits, the file keeps the
// narrower mode the umask gave it. Anything already at `to`, a link included, fails the copy and
// is left as it is. Another account's entry, a file or anything else, is not copied
// (platform::ErrForeignOwner). Links are never followed, at either end. When made is given, it
// holds the new file's status from the moment the file is made, also when the copy then fails, so
// that the caller can tell that file from whatever takes its name later.
util::Status copyFile(const platform::Folder& fromDir, std::string_view from, const platform::Folder& toDir,
                      std::string_view to, const ProgressWriter& progress,
                      std::optional<struct stat>* made = nullptr);

}  // namespace syncer
