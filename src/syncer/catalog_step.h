#pragma once
// A listed play's catalog step: its pictures mirrored into its folder, pictures the listing no
// longer names deleted, the author's avatar, and the metadata file that records what the folder
// holds.
#include <functional>

#include "library/library.h"
#include "syncer/avatar_cache.h"
#include "syncer/fetcher.h"
#include "syncer/meta_store.h"
#include "syncer/site/listing.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

// Asked before each picture or avatar is downloaded: an error stops the step.
using RoomCheck = std::function<util::Status()>;

class CatalogStep {
 public:
  // All three must outlive the step; it runs on many workers at once.
  CatalogStep(const Fetcher& fetcher, AvatarCache& avatars, MetaStore& meta)
      : fetcher_(fetcher), avatars_(avatars), meta_(meta) {}

  // Runs the step for one play. A picture that cannot be had is left out (an older file
  // stays); a cancellation, a folder that cannot be made or a room check that fails (its error is
  // returned) leaves the metadata file as it was. A link planted at the play's folder or at its
  // gallery, or such a folder of another account, is refused with platform::ErrRefusedFolder.
  util::Status Run(const util::Context& ctx, const library::Library& lib, const remotePlay& play,
                   const RoomCheck& room = {}) const;

 private:
  const Fetcher& fetcher_;
  AvatarCache& avatars_;
  MetaStore& meta_;
};

}  // namespace syncer
