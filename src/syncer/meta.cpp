#include "syncer/meta.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/beneath.h"
#include "syncer/site/client.h"
#include "syncer/site/json_scan.h"
#include "util/json.h"
#include "util/json_reader.h"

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

// Pictures a record may name: the cover, the thumbnail and as many gallery pictures as a listing
// may name (the library keeps ten of them).
constexpr size_t kMaxRecordedAssets = kMaxPlayImages + 2;

using util::Field;
using util::JSONSlot;

JSONSlot localMembers(localState& l, const std::string& k) {
  if (k == "revisionId") return Field(l.RevisionID);
  if (k == "sha256") return Field(l.SHA256);
  if (k == "firmwareSize") return Field(l.FirmwareSize);
  if (k == "assets") return util::Table(l.Assets, kMaxRecordedAssets, "more than {} pictures");
  if (k == "avatar") return Field(l.Avatar);
  if (k == "syncedAt") return Field(l.SyncedAt);
  return util::JSONSkip{};
}

// The file's members: only "local" is read; the "remote" part, as long as a listing's whole text,
// is walked through and checked as JSON.
JSONSlot fileMembers(localState& l, const std::string& k) {
  if (k == "local") return util::Record(l, localMembers);
  return util::JSONSkip{};
}

util::Result<localState> decodeLocal(std::string_view text) {
  localState local;
  TRY(util::ReadJSON(text, util::Object(local, fileMembers),
                     {.document = "the metadata file", .overBound = "the metadata file holds "}));
  return local;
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
