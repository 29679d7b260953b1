#pragma once
// Folders for the library move tests: scratch folders, a picture of a tree as it is on disk, a
// second volume (a small tmpfs) where the test may mount one, and a file nobody may remove.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "support/files.h"

namespace movetest {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string t = (fs::temp_directory_path() / "ovelio-move-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

using testsupport::Slurp;

// Bytes that differ from file to file, so a mixed-up copy shows.
inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xff);
  return s;
}

// A short stand-in for a file's content (FNV-1a), so a failed comparison stays readable.
inline std::string digest(const std::string& content) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : content) h = (h ^ c) * 1099511628211ull;
  return std::to_string(content.size()) + ":" + std::to_string(h);
}

// Everything under root as found on disk, links not followed: relative path -> "dir",
// "file:" + digest of the content, or "link:" + target. An empty map for a missing root.
inline std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + digest(Slurp(it->path().string()));
    }
  }
  return out;
}

// A tmpfs of the given size, mounted in this process's own mount namespace so that nothing
// outside sees it and it goes with the process. Empty (with the reason) where mounting is not
// allowed.
class Tmpfs {
 public:
  static std::unique_ptr<Tmpfs> Mount(size_t bytes, std::string& why, bool readOnly = false) {
    static const int unshared = [] {
      if (::unshare(CLONE_NEWNS) != 0) return errno;
      // Mounts made from here on stay in this namespace.
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
      return 0;
    }();
    if (unshared != 0) {
      why = std::string("no private mount namespace: ") + std::strerror(unshared);
      return nullptr;
    }
    std::string t = (fs::temp_directory_path() / "ovelio-tmpfs-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) {
      why = std::string("mkdtemp: ") + std::strerror(errno);
      return nullptr;
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", t.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) != 0) {
      why = std::string("mount tmpfs: ") + std::strerror(errno);
      ::rmdir(t.c_str());
      return nullptr;
    }
    return std::unique_ptr<Tmpfs>(new Tmpfs(t));
  }
  ~Tmpfs() {
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& str() const { return path_; }

 private:
  explicit Tmpfs(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Keeps a file from being removed: the immutable flag as root (who ignores permissions), a
// folder without write permission otherwise. Undone when it goes.
class Unremovable {
 public:
  static std::unique_ptr<Unremovable> Make(const std::string& file, std::string& why) {
    if (::geteuid() != 0) {
      std::string folder = fs::path(file).parent_path().string();
      if (::chmod(folder.c_str(), 0555) != 0) {
        why = std::string("chmod: ") + std::strerror(errno);
        return nullptr;
      }
      return std::unique_ptr<Unremovable>(new Unremovable(folder, false));
    }
    if (!setImmutable(file, true)) {
      why = std::string("immutable flag: ") + std::strerror(errno);
      return nullptr;
    }
    return std::unique_ptr<Unremovable>(new Unremovable(file, true));
  }
  ~Unremovable() {
    if (immutable_) {
      setImmutable(path_, false);
    } else {
      ::chmod(path_.c_str(), 0755);
    }
  }

 private:
  Unremovable(std::string p, bool immutable) : path_(std::move(p)), immutable_(immutable) {}
  static bool setImmutable(const std::string& file, bool on) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    int err = errno;
    ::close(fd);
    errno = err;
    return ok;
  }
  std::string path_;
  bool immutable_;
};

}  // namespace movetest
