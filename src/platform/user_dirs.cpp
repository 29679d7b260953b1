/*
 * Finds the home and configuration folders and the preferred language from the environment, using
 * the password database for home only when HOME is unset or empty.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The language part of a locale name: before its codeset (".UTF-8") and modifier ("@euro").
std::string_view localeLanguage(std::string_view locale) {
  // "en_US.UTF-8@euro" gives "en_US"; a name with neither '.' nor '@' is kept whole.
  return locale.substr(0, locale.find_first_of(".@"));
}

}  // namespace

util::Result<std::string> HomeDir() {
  if (auto home = env("HOME"); !home.empty()) return home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // On ERANGE the buffer doubles from the system hint, or 4096, up to 1 MiB; any other error, a
  // missing entry or an empty home field ends in the error below.
  for (size_t size = hint > 0 ? static_cast<size_t>(hint) : 4096; size <= (1u << 20); size *= 2) {
    std::vector<char> buf(size);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE) continue;
    if (err == 0 && found && found->pw_dir && *found->pw_dir) return std::string(found->pw_dir);
    break;
  }
  return util::Fail(util::Error::New("the home folder is not known: $HOME is not set and the user has no entry"));
}

util::Result<std::string> ConfigDir() {
#ifdef __APPLE__
  auto home = TRY(HomeDir());
  return home + "/Library/Application Support";
#else
  // A relative or empty XDG_CONFIG_HOME is ignored.
  if (auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  auto home = TRY(HomeDir());
  return home + "/.config";
#endif
}

std::string PreferredLanguage() {
  // Takes the first variable holding a real language; "C" and "POSIX" are skipped. For example,
  // "en_US.UTF-8" gives "en-US", and if none qualifies the result is an empty string.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = env(name);
    std::string_view lang = localeLanguage(value);
    if (lang.empty() || lang == "C" || lang == "POSIX") continue;
    std::string tag(lang);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return "";
}

}  // namespace platform
