#include "syncer/meta.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/beneath.h"
#include "syncer/site/client.h"
#include "syncer/site/json_scan.h"
#include "util/json.h"

namespace syncer {

void to_json(nlohmann::ordered_json& j, const localState& l) {
  j = nlohmann::ordered_json::object();
  j["revisionId"] = l.RevisionID;
  j["sha256"] = l.SHA256;
  j["firmwareSize"] = l.FirmwareSize;
  auto assets = nlohmann::ordered_json::object();
  for (const auto& [name, url] : l.Assets) assets[name] = url;  // std::map: ascending byte order
  j["assets"] = std::move(assets);
  util::SetUnlessEmpty(j, "avatar", l.Avatar);
  j["syncedAt"] = util::FormatRFC3339UTC(l.SyncedAt);
}

void from_json(const nlohmann::json& j, localState& l) {
  util::Member(j, "revisionId", l.RevisionID);
  util::Member(j, "sha256", l.SHA256);
  util::Member(j, "firmwareSize", l.FirmwareSize);
  util::Member(j, "assets", l.Assets);
  util::Member(j, "avatar", l.Avatar);
  util::Member(j, "syncedAt", l.SyncedAt);
}

std::string encodeMeta(const metaFile& m) {
  // The local part's own lines move in by one level; its strings hold no raw line breaks.
  std::string local = util::Dump(nlohmann::ordered_json(m.Local), 2);
  std::string indented;
  indented.reserve(local.size() + 64);
  for (char c : local) {
    indented.push_back(c);
    if (c == '\n') indented += "  ";
  }
  return "{\n  \"remote\": " + (m.Remote ? *m.Remote : std::string("null")) + ",\n  \"local\": " + indented + "\n}";
}

namespace {

// One play's record, as long as the most text a listing may hold, and the program's own few
// members (a dozen picture names with their addresses, an avatar, a digest): every play a
// listing can hold has a metadata file that reads back. A larger file is not a metadata file.
constexpr size_t kMaxMetaFile = kMaxListedBytes + (size_t{1} << 20);

struct metaShape {
  localState Local;
};

void from_json(const nlohmann::json& j, metaShape& m) { util::Member(j, "local", m.Local); }

// The local part of the file's text, which must be JSON throughout. Only "local" is built as a
// tree: the "remote" part, as long as a listing's whole text, is read through and checked, but
// would cost many times its size as a tree.
util::Result<localState> decodeLocal(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  auto onlyLocal = [](int depth, Event event, nlohmann::json& parsed) {
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<size_t>(depth) >= util::kMaxJSONDepth) {
      throw nlohmann::json::out_of_range::create(
          499, "JSON nested deeper than " + std::to_string(util::kMaxJSONDepth) + " levels", nullptr);
    }
    return !(depth == 1 && event == Event::key && parsed != "local");
  };
  try {
    metaShape m;
    nlohmann::json::parse(text, onlyLocal).get_to(m);
    return std::move(m.Local);
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(util::Error::New(e.what()));
  }
}

}  // namespace

std::optional<metaFile> readMeta(const library::Library& lib, std::string_view slug) {
  // Read below the root as every write of it goes: a link planted at the play's folder or at the
  // file, or a folder or file that another account put there, is no record of the library's.
  auto text = platform::ReadFileBeneath(lib.Root, library::PlayRef(slug, library::kMetaFile), kMaxMetaFile);
  if (!text) {
    platform::LogRefusal(fmt::format("the record of play {}", slug), text.error());
    return std::nullopt;
  }
  auto local = decodeLocal(*text);
  if (!local) return std::nullopt;
  metaFile m;
  m.Local = std::move(*local);
  // The parser accepted the text, so the scan finds the member the parser read.
  if (auto remote = memberText(*text, "remote"); remote && *remote != "null") m.Remote = std::string(*remote);
  return m;
}

}  // namespace syncer
