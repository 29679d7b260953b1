// The copy of a library move: every folder and regular file, counted, in name order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/fs.h"
#include "syncer/counting_writer.h"
#include "syncer/manager.h"

namespace syncer {

namespace {

// The names in a folder in byte order, "." and ".." left out. A link is listed through only when
// asked to.
util::Result<std::vector<std::string>> sortedNames(const std::string& path, bool followLink) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
  if (fd.Get() < 0) return util::Fail(platform::SysError("open", path, errno));
  DIR* dir = ::fdopendir(fd.Get());
  if (dir == nullptr) return util::Fail(platform::SysError("open", path, errno));
  (void)fd.Release();  // owned by dir now
  std::vector<std::string> out;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(dir);
  if (err != 0) return util::Fail(platform::SysError("read", path, err));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

util::Status Manager::copyTree(const util::Context& ctx, const std::string& from, const std::string& to) {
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
      auto names = TRY(sortedNames(source, entry.root));
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        stack.push_back({entry.root ? *it : entry.relative + "/" + *it});
      }
      continue;
    }
    // Links, devices, sockets and pipes stay behind: a link could lead out of the library.
    if (!S_ISREG(st.st_mode)) continue;

    if (auto copied = copyFile(source, target, countingWriter{this}); !copied) {
      return util::Fail(util::Wrapf(std::move(copied).error(), "{}", entry.relative));
    }
    set([](State& s) { s.Done++; });
    if (moveCopied_) moveCopied_(entry.relative);
  }
  return {};
}

}  // namespace syncer
