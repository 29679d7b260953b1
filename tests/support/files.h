#pragma once
// Files as tests read them.
#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// The whole content of the file; empty when it cannot be read.
std::string Slurp(const std::filesystem::path& path);

// Everything below a folder by relative path, links not followed: a file's content, "/" for a
// folder and "-> <target>" for a link. Tells that nothing in a folder changed.
std::map<std::string, std::string> Tree(const std::filesystem::path& folder);

}  // namespace testsupport
