#pragma once
// The library index rebuilt from scratch: the listed plays with what the library holds of each,
// then the plays the site no longer lists whose folders are still there, the fixed category table
// with counts, the topics and the recommendations. Nothing here deletes anything.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "library/index.h"
#include "syncer/site/listing.h"
#include "syncer/meta.h"

namespace syncer {

// The category table in its fixed order, every count 0.
const std::vector<library::Category>& categoryTable();

// One index entry from a listed play and its recorded local state (empty when the play has no
// readable metadata file). Pictures come from the recorded assets only, never from the listing's
// addresses, and at most the index's bound of gallery pictures, the first in gallery order; root
// is the library folder, looked at only for the play's "firmware.bin".
library::Play normalize(const remotePlay& play, const localState& local, const std::string& root);

// The number in a gallery picture's name: "gallery/10.png" gives 10; 0 when there is none.
int64_t galleryIndex(std::string_view name);

struct builtIndex {
  library::Index Index;  // version not set: Library::SaveIndex does that
  int64_t Removed = 0;   // plays kept although the site no longer lists them
};

// The whole index. plays are the listed plays with a valid slug, in listing order; locals holds
// the recorded state of those with a readable metadata file; first is the listing's first page.
// Never fails: a folder that cannot be read or described is left out. It holds at most mostPlays
// plays, what the index reads back: the listed ones, then removed ones while there is room (those
// left out are counted in the log; their folders stay).
builtIndex buildIndex(const std::string& root, const std::vector<remotePlay>& plays,
                      const std::map<std::string, localState>& locals, const listResponse& first, bool complete,
                      std::vector<library::Topic> topics, std::vector<int64_t> recommendations,
                      const std::string& origin, size_t mostPlays = library::kMaxIndexPlays);

}  // namespace syncer
