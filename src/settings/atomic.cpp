#include "settings/atomic.h"

#include <filesystem>
#include <span>

#include "platform/fs.h"
#include "util/json.h"

namespace settings {

namespace {

util::Status writeAtomic(const std::string& path, std::string_view text) {
  std::filesystem::path target(path);
  TRY(platform::MakeFolders(target.has_parent_path() ? target.parent_path().string() : ".", 0755));
  return platform::ReplaceFile(path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
                               0600);
}

}  // namespace

util::Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value) {
  return writeAtomic(path, util::Dump(value, 2));
}

util::Status WriteJSONAtomic(const std::string& path, EncodedJSON json) { return writeAtomic(path, json.text); }

}  // namespace settings
