#include "support/files.h"

#include <fstream>
#include <iterator>

namespace testsupport {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> Tree(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string relative = e.path().lexically_relative(folder).string();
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

}  // namespace testsupport
