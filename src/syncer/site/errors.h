#pragma once
// Fixed error values of the community client, testable by identity.
#include "util/error.h"

namespace syncer {

inline constexpr util::Sentinel ErrAPIError{"community API returned an error"};
// The cause of every "refusing off-site URL %q".
inline constexpr util::Sentinel ErrOffSite{"refusing off-site URL"};

}  // namespace syncer
