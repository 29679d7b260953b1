#pragma once
// The user's persisted settings ("settings.json" in the state folder) behind one lock.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/error.h"

namespace settings {

inline constexpr util::Sentinel ErrInvalidLanguage{"invalid language"};

struct Settings {
  std::string LibraryDir;  // "" while none has been chosen
  std::string Language;    // "auto", "zh" or "en"
  std::string BackupDir;   // "" means the default backup folder

  // The backup folder in force: BackupDir, else the default one.
  std::string Backups() const;

  bool operator==(const Settings&) const = default;
};

// "backupDir" is left out when empty.
void to_json(nlohmann::ordered_json& j, const Settings& s);
void from_json(const nlohmann::json& j, Settings& s);

// What an update leaves in force, and why nothing changed when it failed.
struct [[nodiscard]] UpdateResult {
  Settings Current;     // the new settings, or the unchanged ones after a failure
  util::Status Status;  // "invalid language" or the file write's error
};

class Store;

// Creates the state folder (0700, parents included) and reads "settings.json" from it. A missing
// or undecodable file gives the defaults; a file above 1 MiB cannot be read and is the error; a
// language other than "auto", "zh", "en" reads as "auto"; a folder text that is not an absolute
// path counts as unset, with a log line. Nothing is written until the first successful update.
util::Result<std::unique_ptr<Store>> Open(const std::string& stateDir);

class Store {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Made only by Open.
  Store(Token, std::string path, Settings current) : path_(std::move(path)), cur_(std::move(current)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the settings in force.
  Settings Get() const;
  // Runs the change on a copy, writes the file and makes the copy current; on failure nothing
  // changes, in memory or on disk. The lock is held through the file write, so the change must
  // not call back into the store.
  UpdateResult Update(const std::function<void(Settings&)>& change);

 private:
  friend util::Result<std::unique_ptr<Store>> Open(const std::string& stateDir);

  const std::string path_;
  mutable std::mutex mu_;
  Settings cur_;
};

// "zh", "en", or "" when the system names no preferred language.
std::string SystemLanguage();
// The default folder for device backups, or "" when the home folder is not known.
std::string DefaultBackupDir();
// The suggested library folder (not created), or "" when the home folder is not known.
std::string DefaultLibraryDir();

}  // namespace settings
