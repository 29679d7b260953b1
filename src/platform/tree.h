#pragma once
// Whole folder trees: removing one, and flushing what was written into one to stable storage.
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/error.h"

namespace platform {

// A seam for tests: while set, every removal tells it the path of each folder once the folder's
// entries are listed, before any of them is removed; tests change the tree there, as another
// account could. Set and cleared while no removal runs; empty (the default) tells nothing.
using ListedHook = std::function<void(const std::string& folder)>;
void SetListedHook(ListedHook hook);

// How deep a tree walked by open folders goes: each level holds a descriptor. Far deeper than
// any library; a folder below it is not entered.
inline constexpr size_t kMaxTreeDepth = 256;

// A walk that met a folder below kMaxTreeDepth: "<op> <top>: more than 256 folders deep", naming
// the top of the walk, not the deepest path, which may be tens of kilobytes long.
util::Error TooDeep(std::string_view op, std::string_view top);

// Which entries a removal takes, judged on the entry's own status (a link's, never its
// target's); a folder is asked again on the folder it opened. A declined entry stays, and so
// does every folder that holds one; that is no error.
using TakeEntry = std::function<bool(const std::string& name, const struct stat& st)>;

// Removes the entry `name` of the open folder dir and, when it is a folder, everything in it. The
// walk goes by open folders: a folder is entered only through no link, from the folder holding
// it, and its entries are listed and removed relative to it, so a link is removed as a link and
// never entered, also one that takes a folder's place during the walk. Goes on past entries it
// cannot remove, so as little as possible is left, and returns the first error ("remove <path>:
// <reason>", or TooDeep). A missing entry is not an error; a name that is not one element is
// refused.
util::Status RemoveTreeAt(const Folder& dir, std::string_view name);

// The same for path: the folder holding it is opened as named (the caller chose it), path's own
// last element through no link.
util::Status RemoveTree(const std::string& path);

// Removes what the open folder dir holds, by the same walk, starting from dir's own descriptor:
// whatever stands at dir's path now is never looked at. With take, only the entries it takes
// go. dir itself stays; RemoveEmptiedFolder removes it.
util::Status EmptyFolder(const Folder& dir, const TakeEntry& take = {});

// Another folder, or anything else, stands where a held folder was.
inline constexpr util::Sentinel ErrReplacedFolder{"another folder stands at its name"};

// Removes the entry `name` of the open folder parent only while it is still the folder `held` is
// open on (device and inode) and empty: a folder that is not empty stays (the error of rmdir), so
// whatever takes its place between the look and the removal is never lost. A link there that
// leads to held goes as a link (a folder the user named through one). Nothing there is no error;
// anything else is left as it is, with ErrReplacedFolder ("remove <path>: another folder stands
// at its name").
util::Status RemoveEmptiedFolder(const Folder& parent, std::string_view name, const Folder& held);

// Flushes every file of the volume holding path to stable storage.
util::Status SyncVolume(const std::string& path);

}  // namespace platform
