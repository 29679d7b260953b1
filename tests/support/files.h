#pragma once
// Files as tests read them.
#include <filesystem>
#include <string>

namespace testsupport {

// The whole content of the file; empty when it cannot be read.
std::string Slurp(const std::filesystem::path& path);

}  // namespace testsupport
