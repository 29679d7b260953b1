#pragma once
// What a sync has to do once the catalog is listed: the plays it mirrors, their metadata as it
// was before, the firmware it must download, and whether the disk has room for all that.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "library/library.h"
#include "syncer/fw_queue.h"
#include "syncer/site/listing.h"
#include "util/error.h"

namespace syncer {

// Room set aside for each play's pictures, and for everything else, on top of the firmware.
inline constexpr uint64_t kPictureAllowance = 409'600;   // 400 KiB
inline constexpr uint64_t kSpaceReserve = 209'715'200;  // 200 MiB
// Room the catalog phase keeps free beyond the firmware still to come while it downloads
// pictures and avatars: they stop before the volume is full, also when no firmware is to come.
inline constexpr uint64_t kPictureReserve = 33'554'432;  // 32 MiB
// A "MB" of the free-space message.
inline constexpr uint64_t kMessageMB = 1'048'576;

// The library's volume ran under the firmware planned and the picture reserve while the catalog
// phase downloaded pictures.
inline constexpr util::Sentinel ErrLowSpace{"too little free space for the pictures"};

struct syncPlan {
  // The listed plays with a valid slug, in listing order, the first of each slug only; the
  // others take no part in the sync.
  std::vector<remotePlay> plays;
  // Their metadata files' local parts as read before the catalog phase; plays without a readable
  // one absent.
  metaTable meta;
  // The plays whose offered firmware is not the one in the library, in listing order, with what
  // the firmware phase reads of them: id, slug, revision, title, downloads and firmware.
  std::vector<remotePlay> firmware;
  // Bytes of that firmware as listed; saturates instead of wrapping.
  uint64_t need = 0;
  // Listed plays that take no part in the sync.
  int64_t skipped = 0;
};

// Builds the plan from the whole listing, which it takes over. A play whose slug a play listed
// before it has is left out, with a log line.
syncPlan planSync(const library::Library& lib, std::vector<remotePlay> listed);

// Bytes of the listed firmware of these plays that a download may bring.
uint64_t firmwareNeed(std::span<const remotePlay> firmware);

// a + b and a * b, held at the largest value instead of wrapping: sizes come from the site.
uint64_t addSaturating(uint64_t a, uint64_t b);
uint64_t mulSaturating(uint64_t a, uint64_t b);

// The free-space rule: "need about %d MB, %d MB free" when free is known, need is above 0 and
// free is below need + plays x 400 KiB + 200 MiB; nothing otherwise.
std::optional<std::string> shortOfSpace(std::optional<uint64_t> free, uint64_t need, uint64_t plays);

}  // namespace syncer
