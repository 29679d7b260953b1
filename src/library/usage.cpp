#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "library/library.h"

namespace library {

UsageTotals Library::Usage() const {
  namespace fs = std::filesystem;
  UsageTotals totals;
  std::error_code ec;
  // The root itself may be a link to the library; nothing below it is followed.
  if (Root.empty() || !fs::is_directory(Root, ec)) return totals;
  std::vector<fs::path> folders{fs::path(Root)};
  while (!folders.empty()) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(it->path());
      } else if (S_ISREG(st.st_mode)) {
        totals.Bytes += st.st_size;
        totals.Files++;
      }
    }
    ec.clear();
  }
  return totals;
}

}  // namespace library
