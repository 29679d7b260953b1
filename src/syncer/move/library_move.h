#pragma once
// The body of a library move job: a rename when the target is on the same volume, else a
// counted copy; then the commit step, and the move undone when that fails.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "library/library.h"
#include "syncer/job_frame.h"
#include "syncer/move/move.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

// Renames a folder; tests make it fail to force a copy.
using RenameStep = std::function<util::Status(const std::string& from, const std::string& to)>;
// Told on the job thread after each file a copy has written, with its relative path.
using CopiedHook = std::function<void(const std::string& relative)>;

// An entry a copy made in the target folder itself, known by device and inode: the clean-up after
// a failure takes it, and nothing that has taken its name since.
struct MadeEntry {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  bool folder = false;
};

class LibraryMove {
 public:
  // The job's progress (files and bytes) goes into frame. An empty rename gives rename(2).
  LibraryMove(JobFrame& frame, RenameStep rename = {}, CopiedHook copied = {});

  // Moves the library folder from to to (both absolute and clean) and calls commit once it is
  // in place. A failed copy or commit leaves the old folder whole and removes the copy; a
  // failed commit after a rename renames it back. Only the copy stops when ctx ends. A copy goes
  // only into a target that is empty when opened, judged on the folder opened, and its removal
  // takes only what the copy made there. A copy takes only the user's own folders and files
  // (another account's entries of any kind are left behind, named in the log), each folder and
  // file below the target with its permission bits; at the end the old folder is emptied of what
  // is the user's through the folder that was copied, and its name removed only while it still
  // names that folder.
  util::Status Run(const util::Context& ctx, const std::string& from, const std::string& to,
                   const CommitStep& commit) const;

 private:
  // Copies every folder and regular file of the user's below the open folder from into the open
  // folder to, counting files and bytes; stops at the first error or when ctx ends. Both are
  // walked by open folders: nothing below either is followed through a link, and anything met in
  // `to` where the copy makes a folder or file, a link included, fails the copy. top names the
  // old library in messages; relative names are from below it, depth counts the folders above.
  // When made is given, each entry made in `to` itself is added to it as soon as it is made.
  util::Status copyFolder(const util::Context& ctx, const std::string& top, const platform::Folder& from,
                          const platform::Folder& to, const std::string& relative, size_t depth,
                          std::vector<MadeEntry>* made) const;

  JobFrame& frame_;
  const RenameStep rename_;
  const CopiedHook copied_;
};

}  // namespace syncer
