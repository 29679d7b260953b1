#pragma once
// Files as tests read them, and files of another account as tests make them.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// The whole content of the file; empty when it cannot be read.
std::string Slurp(const std::filesystem::path& path);

// Everything below a folder by relative path, links not followed: a file's content, "/" for a
// folder and "-> <target>" for a link. Tells that nothing in a folder changed.
std::map<std::string, std::string> Tree(const std::filesystem::path& folder);

// The account that tests hand files to as another account's ("nobody").
inline constexpr uid_t kOtherAccount = 65534;

// Whether this process can hand files to another account: only root can.
bool CanHandFilesAway();
// Hands path (a link there itself, not what it points to) and everything below a folder there
// to kOtherAccount, as if that account had made them in a folder it shares with the user. False
// when that could not be done.
bool HandToAnotherAccount(const std::filesystem::path& path);

}  // namespace testsupport
