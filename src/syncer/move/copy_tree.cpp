// The copy of a library move: every folder and regular file, counted, in name order.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/list_folder.h"
#include "syncer/move/counting_writer.h"
#include "syncer/move/library_move.h"

namespace syncer {

util::Status LibraryMove::copyTree(const util::Context& ctx, const std::string& from, const std::string& to) const {
  struct Entry {
    std::string relative;  // "" for the root
    bool root = false;
  };
  // Depth first, each folder's entries in name order: the stack holds them reversed.
  std::vector<Entry> stack{{"", true}};
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    if (auto err = ctx.Err()) return util::Fail(*err);
    const std::string source = entry.root ? from : from + "/" + entry.relative;
    const std::string target = entry.root ? to : to + "/" + entry.relative;

    struct stat st {};
    // The library folder itself may be a link to the library; nothing inside it is followed.
    int rc = entry.root ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st);
    if (rc != 0) return util::Fail(platform::SysError(entry.root ? "stat" : "lstat", source, errno));

    if (S_ISDIR(st.st_mode)) {
      TRY(platform::MakeFolders(target, 0755));
      auto entries = TRY(platform::ListFolder(source, entry.root ? platform::AtLink::Follow : platform::AtLink::Refuse));
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        stack.push_back({entry.root ? it->name : entry.relative + "/" + it->name});
      }
      continue;
    }
    // Links, devices, sockets and pipes stay behind: a link could lead out of the library.
    if (!S_ISREG(st.st_mode)) continue;

    if (auto copied = copyFile(source, target, countingWriter{frame_}); !copied) {
      return util::Fail(util::Wrapf(std::move(copied).error(), "{}", entry.relative));
    }
    frame_.Set([](State& s) { s.Done++; });
    if (copied_) copied_(entry.relative);
  }
  return {};
}

}  // namespace syncer
