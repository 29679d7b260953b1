#pragma once
// Fixed error values of the community client, testable by identity.
#include "util/error.h"

namespace syncer {

inline constexpr util::Sentinel ErrAPIError{"community API returned an error"};
// The cause of every "refusing off-site URL %q".
inline constexpr util::Sentinel ErrOffSite{"refusing off-site URL"};
// The cause of a request that would have connected where the client never goes.
inline constexpr util::Sentinel ErrRefusedConnection{"refusing a connection"};
// The cause of a listing that names more plays than a listing may hold.
inline constexpr util::Sentinel ErrTooManyPlays{"the community site listed too many plays"};
// The cause of an answer that holds more of something than the program reads (tags or gallery
// pictures of a play, plays of a page, discovery tags or tabs, recommendations).
inline constexpr util::Sentinel ErrListingTooLarge{"the community site's answer holds more than the program reads"};

}  // namespace syncer
