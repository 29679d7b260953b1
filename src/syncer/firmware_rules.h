#pragma once
// What the library and the listing say of a play's firmware, in one place: whether the listing
// offers one this system can fetch and flash, and whether the library holds it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/library.h"
#include "syncer/meta.h"
#include "syncer/site/listing.h"
#include "util/error.h"

namespace syncer {

// The play's listing offers no firmware this system can fetch and flash.
inline constexpr util::Sentinel ErrNoFirmware{"firmware not available"};

// The listing offers a firmware this system can install: present, available, with an address,
// in the merged whole-flash format (or no format named).
bool hasFirmware(const remotePlay& play);

// The size of the play's "firmware.bin" in its own right, -1 when there is none: a link planted
// there or at its folder, or a file or folder of another account's (told in the log), counts as
// none, so a sync fetches one and no flash is offered what another account put there.
int64_t firmwareSize(const library::Library& lib, std::string_view slug);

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

// The listed digest is one this system can check the download against and flash with: 64
// hexadecimal digits in either case.
bool usableDigest(std::string_view sha256);

// The listing offers a firmware (hasFirmware) that can be fetched and checked: with a usable
// digest and a listed size of at least 1 byte. Plays without one count as offering no firmware.
// One listed beyond the download limit is offered all the same; fetching it fails at once.
bool fetchableFirmware(const remotePlay& play);

}  // namespace syncer
