#pragma once
// A pool of worker threads that the plays of a list are handed to one at a time.
#include <cstdint>
#include <functional>
#include <span>

#include "syncer/site/listing.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

// Runs step on every play on max(workers, 1) threads, handing the plays over in list order.
// A play is handed over only when a worker takes it, so no play waits in a queue: once ctx
// ends no further play is handed over, and the plays not handed over are never touched.
// Returns when every step that was started has ended. When the system refuses one of the
// threads no play is handed over, and the error (ErrFault) is returned.
util::Status forEach(const util::Context& ctx, std::span<const remotePlay> plays, int64_t workers,
             const std::function<void(const remotePlay&)>& step);

}  // namespace syncer
