#pragma once
// The two steps of every walk into a folder that another account may write into: entering a
// folder of it through no link, and making sure that what was opened is this account's own.
#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/error.h"

namespace platform {

// A file or folder of another account: the error names it and that account's uid.
inline constexpr util::Sentinel ErrForeignOwner{"belongs to another account"};

// The folder `name` of the open folder `at`, opened through no link. Otherwise the error number;
// a link there is ELOOP, whatever open(2) said of it (ENOTDIR for a link to a folder).
std::expected<Fd, int> OpenChildFolder(int at, const std::string& name);

// What open(2) said of `name` in the open folder `at` (err), but ELOOP when a link stands there:
// with O_DIRECTORY, open(2) says ENOTDIR of a link to a folder.
int LinkNamed(int at, const std::string& name, int err);

// Whether what fstat(2) or fstatat(2) said of belongs to this process's account.
bool IsOwn(const struct stat& st);

// What is open at fd belongs to this process's account: another account could change it at any
// moment, so it is not ours to use. Looked at on the descriptor, so the answer concerns what is
// used, whatever stands at its path later. Otherwise "<op> <path>: the folder belongs to another
// account (uid N)" ("the file" for anything but a folder; without op "<path>: ..."), carrying
// ErrForeignOwner; a failed look reads "stat <path>: <reason>".
util::Status RequireOwn(int fd, std::string_view op, std::string_view path);
// The same for what fstat(2) or fstatat(2) said of it.
util::Status RequireOwn(const struct stat& st, std::string_view op, std::string_view path);

}  // namespace platform
