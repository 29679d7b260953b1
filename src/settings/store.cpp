#include "platform/fd.h"
#include "platform/fs.h"
#include "settings/atomic.h"
#include "settings/language.h"
#include "settings/settings.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path.h"

namespace settings {

namespace {

// Settings are a few short texts; anything larger is not a settings file.
constexpr size_t kMaxSettingsFile = size_t{1} << 20;

// A folder text from the file counts only when it is an absolute path: a relative text would
// name a folder wherever the program was started, and a URL or an option-like text would reach
// the file manager as something other than a folder.
void keepOnlyAbsolute(std::string_view key, std::string& dir) {
  if (dir.empty() || (dir.front() == '/' && dir.find('\0') == std::string::npos)) return;
  util::Logf("settings: {} {} is not an absolute folder path; it counts as unset", key, util::Quote(dir));
  dir.clear();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Settings& s) {
  j = nlohmann::ordered_json::object();
  j["libraryDir"] = s.LibraryDir;
  j["language"] = s.Language;
  util::SetUnlessEmpty(j, "backupDir", s.BackupDir);
}

void from_json(const nlohmann::json& j, Settings& s) {
  util::Member(j, "libraryDir", s.LibraryDir);
  util::Member(j, "language", s.Language);
  util::Member(j, "backupDir", s.BackupDir);
}

util::Result<std::unique_ptr<Store>> Open(const std::string& stateDir) {
  TRY(platform::MakeFolders(stateDir, 0700));
  std::string path = util::JoinPath({stateDir, "settings.json"});
  Settings current{.Language = "auto"};
  if (auto text = platform::ReadFile(path, kMaxSettingsFile)) {
    // A file that does not decode is as good as none; it is replaced by the next update.
    if (auto decoded = util::Decode<Settings>(*text)) current = std::move(*decoded);
  } else if (!text.error().Is(platform::ErrNotExist)) {
    return util::Fail(std::move(text).error());
  }
  if (!validLanguage(current.Language)) current.Language = "auto";
  keepOnlyAbsolute("libraryDir", current.LibraryDir);
  keepOnlyAbsolute("backupDir", current.BackupDir);
  return std::make_unique<Store>(Store::Token{}, std::move(path), std::move(current));
}

Settings Store::Get() const {
  std::lock_guard lock(mu_);
  return cur_;
}

UpdateResult Store::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  Settings next = cur_;
  change(next);
  if (!validLanguage(next.Language)) return {cur_, util::Fail(ErrInvalidLanguage)};
  if (auto written = WriteJSONAtomic(path_, next); !written) return {cur_, std::move(written)};
  cur_ = std::move(next);
  return {cur_, {}};
}

}  // namespace settings
