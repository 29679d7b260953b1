#include "syncer/temp_folder.h"

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "platform/beneath.h"
#include "platform/tree.h"
#include "platform/walk_step.h"
#include "syncer/fetcher.h"
#include "util/log.h"

namespace syncer {

void removeTempFolder(const library::Library& lib) {
  if (!lib.HeldTemp) return;
  const platform::Folder& temp = *lib.HeldTemp;
  size_t others = 0;
  // Only what the downloads make: a folder put at ".tmp" before the sync began passes the
  // folder checks if it is the user's own, and its content must survive the sync.
  auto st = platform::EmptyFolder(temp, [&](const std::string& name, const struct stat& entry) {
    const bool ours = S_ISREG(entry.st_mode) && platform::IsOwn(entry) && isDownloadTemporary(name);
    if (!ours) others++;
    return ours;
  });
  if (!st) util::Logf("temporary folder: {}", st.error().Message());
  if (others > 0) {
    util::Logf("temporary folder {} kept: it holds entries that no download made ({})", temp.path, others);
    return;
  }
  auto root = platform::OpenFolder(lib.Root);
  if (!root) return util::Logf("temporary folder: {}", root.error().Message());
  if (auto removed = platform::RemoveEmptiedFolder(*root, library::kTempFolder, temp); !removed) {
    util::Logf("temporary folder: {}", removed.error().Message());
  }
}

}  // namespace syncer
