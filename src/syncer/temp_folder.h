#pragma once
// The end of a sync's temporary folder.
#include "library/library.h"

namespace syncer {

// Removes, through the temporary folder lib holds, the temporary files its downloads left
// (regular files of this account named as the downloads name them), then the folder itself
// while ".tmp" still names it. Nothing else is touched: whatever another account swaps in at
// ".tmp", or moves into the folder, stays whole. Never fails (the next download makes the
// folder again); what stays is logged.
void removeTempFolder(const library::Library& lib);

}  // namespace syncer
