/*
 * Helpers that read files whole, snapshot a folder as a map from relative path to content, and
 * hand files to kOtherAccount with lchown. Tree calls Slurp for each regular entry, and two
 * snapshots compare equal only when nothing below the folder changed.
 */
#include "support/files.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace testsupport {

// A stream that fails to open yields no characters, so a missing or unreadable file gives an empty
// string rather than an error.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> Tree(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    // For folder /t and entry /t/a/b, the key is "a/b".
    const std::string relative = e.path().lexically_relative(folder).string();
    // Tested before is_directory, which follows links, so a link to a folder is recorded by its
    // target text and not as "/".
    if (e.is_symlink()) {
      out[relative] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[relative] = "/";
    } else {
      out[relative] = Slurp(e.path());
    }
  }
  return out;
}

bool CanHandFilesAway() { return ::geteuid() == 0; }

bool HandToAnotherAccount(const std::filesystem::path& path) {
  if (::lchown(path.c_str(), kOtherAccount, kOtherAccount) != 0) return false;
  // symlink_status does not follow a link, so a link to a folder is handed over alone and nothing
  // it points at is walked.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return true;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    // Stops at the first entry that fails; owners changed before it stay changed.
    if (::lchown(e.path().c_str(), kOtherAccount, kOtherAccount) != 0) return false;
  }
  return true;
}

}  // namespace testsupport
