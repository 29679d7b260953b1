// The copy of a library move: every folder and regular file, counted, in name order, walked by
// open folders at both ends.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/list_folder.h"
#include "platform/tree.h"
#include "platform/walk_step.h"
#include "syncer/move/counting_writer.h"
#include "syncer/move/library_move.h"

namespace syncer {

util::Status LibraryMove::copyTree(const util::Context& ctx, const std::string& from, const std::string& to) const {
  if (auto err = ctx.Err()) return util::Fail(*err);
  // Both folders are the user's to name and may be links; nothing below either is followed.
  const platform::Folder source = TRY(platform::OpenFolder(from));
  TRY(platform::MakeFolders(to, 0755));
  const platform::Folder target = TRY(platform::OpenFolder(to));
  // Another account could change what is copied into its folder, as into one below a library.
  TRY(platform::RequireOwn(target.fd.Get(), "mkdir", to));
  return copyFolder(ctx, source, target, "", 0);
}

util::Status LibraryMove::copyFolder(const util::Context& ctx, const platform::Folder& from,
                                     const platform::Folder& to, const std::string& relative, size_t depth) const {
  const auto entries = TRY(platform::ListFolder(from));
  for (const auto& entry : entries) {
    if (auto err = ctx.Err()) return util::Fail(*err);
    const std::string& name = entry.name;
    const std::string inside = relative.empty() ? name : relative + "/" + name;

    struct stat st {};
    if (::fstatat(from.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return util::Fail(platform::SysError("lstat", from.PathOf(name), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 >= platform::kMaxTreeDepth) {
        return util::Fail(platform::SysError("open", from.PathOf(name), ENAMETOOLONG));
      }
      // A folder swapped for a link since it was examined fails the copy, never leads it out.
      auto fd = platform::OpenChildFolder(from.fd.Get(), name);
      if (!fd) return util::Fail(platform::SysError("open", from.PathOf(name), fd.error()));
      const platform::Folder source{std::move(*fd), from.PathOf(name)};
      // Made and entered through no link: a link planted in the target fails the copy.
      const platform::Folder target = TRY(platform::MakeFoldersAt(to, name, 0755));
      TRY(copyFolder(ctx, source, target, inside, depth + 1));
      continue;
    }
    // Links, devices, sockets and pipes stay behind: a link could lead out of the library.
    if (!S_ISREG(st.st_mode)) continue;

    if (auto copied = copyFile(from, name, to, name, countingWriter{frame_}); !copied) {
      return util::Fail(util::Wrapf(std::move(copied).error(), "{}", inside));
    }
    frame_.Set([](State& s) { s.Done++; });
    if (copied_) copied_(inside);
  }
  return {};
}

}  // namespace syncer
