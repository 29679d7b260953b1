// The copy of a library move: every folder and regular file of the user's, counted, in name
// order, walked by open folders at both ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/list_folder.h"
#include "platform/tree.h"
#include "platform/walk_step.h"
#include "syncer/move/counting_writer.h"
#include "syncer/move/library_move.h"
#include "util/log.h"

namespace syncer {

namespace {

// A folder of the library, open, with its permission bits.
struct SourceFolder {
  platform::Folder folder;
  mode_t mode = 0;
};

// The folder `name` of the open folder dir, entered through no link, when it is the user's own;
// nothing when it belongs to another account (logged as left behind).
util::Result<std::optional<SourceFolder>> ownFolder(const platform::Folder& dir, const std::string& name) {
  const std::string path = dir.PathOf(name);
  auto fd = platform::OpenChildFolder(dir.fd.Get(), name);
  if (!fd) return util::Fail(platform::SysError("open", path, fd.error()));
  // Looked at on the folder opened: that is the one whose entries are copied.
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return util::Fail(platform::SysError("stat", path, errno));
  if (auto own = platform::RequireOwn(st, "", path); !own) {
    util::Logf("move: not copied: {}", own.error().Message());
    return std::optional<SourceFolder>();
  }
  return std::optional<SourceFolder>(SourceFolder{platform::Folder{std::move(*fd), path}, st.st_mode & 0777});
}

// The folder `name`, made anew in the open folder dir and entered through no link. Whatever stands
// at the name already is not the copy's to fill, nor to remove after a failure: it fails the copy
// (a link as "Too many levels of symbolic links"), and so does a folder that is not empty once
// entered (another one renamed to the name after it was made). Made with the source's mode as
// the umask narrows it, but open to its owner while the copy fills it.
util::Result<platform::Folder> makeFolder(const platform::Folder& dir, const std::string& name, mode_t mode) {
  const std::string path = dir.PathOf(name);
  if (::mkdirat(dir.fd.Get(), name.c_str(), mode | 0700) != 0) {
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::fstatat(dir.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    return util::Fail(platform::SysError("mkdir", path, err));
  }
  auto fd = platform::OpenChildFolder(dir.fd.Get(), name);
  if (!fd) return util::Fail(platform::SysError("mkdir", path, fd.error()));
  platform::Folder made{std::move(*fd), path};
  TRY(platform::RequireOwn(made.fd.Get(), "mkdir", path));
  if (!TRY(platform::ListFolder(made)).empty()) return util::Fail(platform::SysError("mkdir", path, EEXIST));
  return made;
}

}  // namespace

util::Status LibraryMove::copyFolder(const util::Context& ctx, const std::string& top, const platform::Folder& from,
                                     const platform::Folder& to, const std::string& relative, size_t depth,
                                     std::vector<MadeEntry>* made) const {
  const auto entries = TRY(platform::ListFolder(from));
  for (const auto& entry : entries) {
    if (auto err = ctx.Err()) return util::Fail(*err);
    const std::string& name = entry.name;
    const std::string inside = relative.empty() ? name : relative + "/" + name;

    struct stat st {};
    if (::fstatat(from.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return util::Fail(platform::SysError("lstat", from.PathOf(name), errno));
    }
    // Another account's entry stays behind and is named, whatever it is: the old folder then
    // stays too, and the log says for what.
    if (auto own = platform::RequireOwn(st, "", from.PathOf(name)); !own) {
      util::Logf("move: not copied: {}", own.error().Message());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 >= platform::kMaxTreeDepth) return util::Fail(platform::TooDeep("copy", top));
      // A folder swapped for a link since it was examined fails the copy, never leads it out.
      const auto source = TRY(ownFolder(from, name));
      if (!source) continue;  // another account's
      const platform::Folder target = TRY(makeFolder(to, name, source->mode));
      if (made != nullptr) {
        struct stat madeSt {};
        if (::fstat(target.fd.Get(), &madeSt) != 0) return util::Fail(platform::SysError("stat", target.path, errno));
        made->push_back({name, madeSt.st_dev, madeSt.st_ino, true});
      }
      TRY(copyFolder(ctx, top, source->folder, target, inside, depth + 1, nullptr));
      // Exactly the source's bits once it is filled, whatever the umask took away; best-effort
      // as for files.
      (void)::fchmod(target.fd.Get(), source->mode);
      continue;
    }
    // Links, devices, sockets and pipes stay behind: a link could lead out of the library.
    if (!S_ISREG(st.st_mode)) continue;

    std::optional<struct stat> madeFile;
    auto copied = copyFile(from, name, to, name, countingWriter{frame_}, made != nullptr ? &madeFile : nullptr);
    if (made != nullptr && madeFile) made->push_back({name, madeFile->st_dev, madeFile->st_ino, false});
    if (!copied) {
      if (copied.error().Is(platform::ErrForeignOwner)) {
        util::Logf("move: not copied: {}", copied.error().Message());
        continue;
      }
      return util::Fail(util::Wrapf(std::move(copied).error(), "{}", inside));
    }
    frame_.Set([](State& s) { s.Done++; });
    if (copied_) copied_(inside);
  }
  return {};
}

}  // namespace syncer
