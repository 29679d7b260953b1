#pragma once
// Whole folder trees: removing one, and flushing what was written into one to stable storage.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/error.h"

namespace platform {

// Told during a removal once a folder's entries are listed, before any of them is removed, with
// the folder's path: tests change the tree there, as another account could.
using ListedHook = std::function<void(const std::string& folder)>;

// How deep a tree walked by open folders goes: each level holds a descriptor. Far deeper than
// any library; a folder below it is not entered ("File name too long", as a path that long was).
inline constexpr size_t kMaxTreeDepth = 256;

// Removes the entry `name` of the open folder dir and, when it is a folder, everything in it. The
// walk goes by open folders: a folder is entered only through no link, from the folder holding
// it, and its entries are listed and removed relative to it, so a link is removed as a link and
// never entered, also one that takes a folder's place during the walk. Goes on past entries it
// cannot remove, so as little as possible is left, and returns the first error ("remove <path>:
// <reason>"). A missing entry is not an error; a name that is not one element is refused.
util::Status RemoveTreeAt(const Folder& dir, std::string_view name, const ListedHook& listed = {});

// The same for path: the folder holding it is opened as named (the caller chose it), path's own
// last element through no link.
util::Status RemoveTree(const std::string& path, const ListedHook& listed = {});

// Flushes every file of the volume holding path to stable storage.
util::Status SyncVolume(const std::string& path);

}  // namespace platform
