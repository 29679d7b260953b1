#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "library/library.h"
#include "platform/beneath.h"
#include "platform/list_folder.h"
#include "platform/tree.h"
#include "platform/walk_step.h"

namespace library {

namespace {

UsageTotals ownFilesBelow(const platform::Folder& dir, size_t depth) {
  UsageTotals totals;
  auto entries = platform::ListFolder(dir);
  if (!entries) return totals;
  for (const auto& entry : *entries) {
    struct stat st {};
    if (::fstatat(dir.fd.Get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !platform::IsOwn(st)) continue;
    if (S_ISREG(st.st_mode)) {
      totals.Files++;
      totals.Bytes += st.st_size;
    } else if (S_ISDIR(st.st_mode) && depth + 1 < platform::kMaxTreeDepth) {
      // Looked at again on the folder entered: it may have been swapped since fstatat.
      auto sub = platform::OpenChildFolder(dir.fd.Get(), entry.name);
      struct stat entered {};
      if (!sub || ::fstat(sub->Get(), &entered) != 0 || !platform::IsOwn(entered)) continue;
      const UsageTotals below = ownFilesBelow(platform::Folder{std::move(*sub), dir.PathOf(entry.name)}, depth + 1);
      totals.Files += below.Files;
      totals.Bytes += below.Bytes;
    }
  }
  return totals;
}

}  // namespace

UsageTotals OwnFiles(const platform::Folder& dir) { return ownFilesBelow(dir, 0); }

UsageTotals Library::Usage() const {
  if (Root.empty()) return {};
  // The root itself may be a link to the library; nothing below it is followed.
  auto root = platform::OpenFolder(Root);
  if (!root) return {};
  return OwnFiles(*root);
}

}  // namespace library
