#pragma once
// The user's own folders and preferred language, as the desktop finds them.
#include <string>

#include "util/error.h"

namespace platform {

// The user's home folder: $HOME when set, else the account's entry in the user database.
util::Result<std::string> HomeDir();

// Where per-user application state lives: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config (on macOS ~/Library/Application Support).
util::Result<std::string> ConfigDir();

// The language tag of the user's messages locale ("zh-CN" for zh_CN.UTF-8), taken from the first
// of LC_ALL, LC_MESSAGES and LANG that names a language; "" when none does (unset, empty, C or
// POSIX).
std::string PreferredLanguage();

}  // namespace platform
