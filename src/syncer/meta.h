#pragma once
// A play's metadata file "meta.json": what the site said of the play when it was last listed,
// and what the library holds of it (firmware revision and digest, pictures, avatar).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "library/library.h"
#include "syncer/site/listing.h"
#include "util/time.h"

namespace syncer {

struct localState {
  int64_t RevisionID = 0;  // the listed revision the firmware on disk belongs to
  std::string SHA256;      // of the firmware on disk as listed; "" when none was recorded
  int64_t FirmwareSize = 0;
  std::map<std::string, std::string> Assets;  // picture file name -> the address it came from
  std::string Avatar;                         // "avatars/<name>", or ""
  util::Time SyncedAt;                        // when the record was last written
};

// "assets" is always an object, "avatar" left out when empty, "syncedAt" in UTC.
void to_json(nlohmann::ordered_json& j, const localState& l);

struct metaFile {
  // The play's object from the site's listing, exactly as received; nothing when the record was
  // first written without one (written as null).
  std::optional<std::string> Remote;
  localState Local;
};

// The file's text: the "remote" part verbatim, then "local", indented by two blanks.
std::string encodeMeta(const metaFile& m);

// The play's record, or nothing when the file cannot be read or does not decode. It is read below
// the library root through no link, and only when it and its folders are this account's: another
// account's is told in the log and read as none.
std::optional<metaFile> readMeta(const library::Library& lib, std::string_view slug);

}  // namespace syncer
