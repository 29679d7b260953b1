#pragma once
// What a download of the community site may hold, and how its bytes are counted.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "syncer/job_frame.h"
#include "syncer/site/transport.h"
#include "util/error.h"

namespace syncer {

// Longest bodies stored; one of exactly the limit is accepted.
inline constexpr int64_t kPictureLimit = int64_t{20} << 20;
inline constexpr int64_t kAvatarLimit = int64_t{5} << 20;
inline constexpr int64_t kFirmwareLimit = int64_t{8} << 20;

// A body longer than its limit. Downloads return it marked permanent, so it is never retried.
inline constexpr util::Sentinel ErrFileTooLarge{"file too large"};

// Checks a downloaded file at its temporary path before it is moved into place.
using VerifyStep = std::function<util::Status(const std::string& path)>;

// Counts every byte read from a response body into the job's counter, then hands it on to r;
// the bytes count also when r refuses them.
struct countingReader {
  BodySink r;
  JobFrame& frame;

  util::Status Read(std::string_view chunk) const;
};

}  // namespace syncer
