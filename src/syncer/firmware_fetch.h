#pragma once
// Fetching one play's firmware, the same way for a sync's firmware phase and a single fetch.
#include "library/library.h"
#include "syncer/fetcher.h"
#include "syncer/fw_queue.h"
#include "syncer/meta_store.h"
#include "syncer/site/listing.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

class FirmwareFetch {
 public:
  // Both must outlive it.
  FirmwareFetch(const Fetcher& fetcher, MetaStore& meta) : fetcher_(fetcher), meta_(meta) {}

  // Downloads, checks, stores and records the play's firmware. A 429 comes back at once;
  // ErrNoFirmware (no request made) when the listing offers none that can be checked.
  util::Status Run(const util::Context& ctx, const library::Library& lib, const remotePlay& play) const;

 private:
  const Fetcher& fetcher_;
  MetaStore& meta_;
};

}  // namespace syncer
