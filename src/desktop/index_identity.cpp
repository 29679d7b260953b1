/*
 * Snapshots the library's index file with one fstatat in the opened root folder, not following a
 * link at the file; any failure yields the default identity, present false.
 */
#include "desktop/index_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "library/library.h"
#include "platform/beneath.h"

namespace desktop {

IndexIdentity LookAtIndex(const std::string& root) {
  auto folder = platform::OpenFolder(root);
  if (!folder) return {};
  const std::string name(library::kIndexFile);
  struct stat st {};
  if (::fstatat(folder->fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return {
      .present = true,
      .device = static_cast<uint64_t>(st.st_dev),
      .inode = static_cast<uint64_t>(st.st_ino),
      .size = static_cast<int64_t>(st.st_size),
      .modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
  };
}

}  // namespace desktop
