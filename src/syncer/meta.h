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
void from_json(const nlohmann::json& j, localState& l);

struct metaFile {
  // The play's object from the site's listing, exactly as received; nothing when the record was
  // first written without one (written as null).
  std::optional<std::string> Remote;
  localState Local;
};

// The file's text: the "remote" part verbatim, then "local", indented by two blanks.
std::string encodeMeta(const metaFile& m);

// The play's record, or nothing when the file cannot be read or does not decode.
std::optional<metaFile> readMeta(const library::Library& lib, std::string_view slug);

// The size of the regular file at path (links followed); -1 when it is missing, cannot be
// examined or is not a regular file.
int64_t fileSize(const std::string& path);

// The listing offers a firmware this system can install: present, available, with an address,
// in the merged whole-flash format (or no format named).
bool hasFirmware(const remotePlay& play);

// The firmware on disk is the listed one: the recorded digest equals the listed one in any letter
// case and "firmware.bin" has the listed size.
bool firmwareCurrent(const library::Library& lib, const remotePlay& play, const std::optional<metaFile>& record);

// What the library holds as a play's firmware, for a flash.
struct LocalFirmwareInfo {
  std::string SHA256;
  int64_t Size = 0;
};

// The recorded digest and size when "firmware.bin" has the recorded size; nothing otherwise.
std::optional<LocalFirmwareInfo> LocalFirmware(const std::string& libraryDir, std::string_view slug);

}  // namespace syncer
