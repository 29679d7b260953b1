#pragma once
// Small file helpers shared by the settings tests.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace scratch {

namespace fs = std::filesystem;

using testsupport::Slurp;

inline void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Names in the folder that begin with the prefix (left-over temporary files).
inline std::vector<std::string> namesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// The process's file mode mask for the scope: a mode a test checks must not depend on the mask
// the test was started with.
class Umask {
 public:
  explicit Umask(mode_t mask) : was_(::umask(mask)) {}
  ~Umask() { ::umask(was_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t was_;
};

// Nothing masked, and everything but the owner's reading masked: a written file's own mode
// must come out the same under both.
inline constexpr mode_t kMasks[] = {0, 0277};

}  // namespace scratch
