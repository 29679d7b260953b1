#pragma once
// Downloads of the community site into the library: what they may hold, and how their bytes
// are counted.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "library/library.h"
#include "syncer/job_frame.h"
#include "syncer/site/client.h"
#include "syncer/site/transport.h"
#include "util/context.h"
#include "util/error.h"

namespace syncer {

// Longest bodies stored; one of exactly the limit is accepted.
inline constexpr int64_t kPictureLimit = int64_t{20} << 20;
inline constexpr int64_t kAvatarLimit = int64_t{5} << 20;
inline constexpr int64_t kFirmwareLimit = int64_t{8} << 20;

// The names of the downloads' temporary files in ".tmp": this prefix and a number.
inline constexpr std::string_view kDownloadPrefix = "dl-";
// Whether a name is one of those.
bool isDownloadTemporary(std::string_view name);

// A body longer than its limit. Downloads return it marked permanent, so it is never retried.
inline constexpr util::Sentinel ErrFileTooLarge{"file too large"};

// Checks a downloaded file before it is moved into place. It reads the temporary file as written,
// through its descriptor fd, never by a path looked up again; path names it in messages.
using VerifyStep = std::function<util::Status(int fd, const std::string& path)>;

// Counts every byte read from a response body into the job's counter, then hands it on to r;
// the bytes count also when r refuses them.
struct countingReader {
  BodySink r;
  JobFrame& frame;

  util::Status Read(std::string_view chunk) const;
};

class Fetcher {
 public:
  // Every byte read counts into the frame's counter, which must outlive the fetcher.
  Fetcher(std::shared_ptr<const Client> client, JobFrame& frame) : client_(std::move(client)), frame_(frame) {}

  // One URL of the site into dst, a path below the library's root, through the library's
  // ".tmp" (the one lib holds, if it holds one), at most limit bytes (longer: ErrFileTooLarge,
  // marked permanent), checked by verify when given (and then flushed to disk first). Every folder on the way is made and entered
  // through no link below the root, and a link at dst is replaced, never written through. A
  // folder refused on the way (a link, another account's: platform::ErrRefusedFolder) fails
  // marked permanent, as trying again cannot change it. dst is untouched on any failure. Call it
  // inside a retry loop.
  util::Status Download(const util::Context& ctx, const std::string& url, const library::Library& lib, int64_t limit,
                        const VerifyStep& verify, const std::string& dst) const;
  // Download inside the client's retry loop, which retries a 429 too when retryOn429.
  util::Status DownloadRetried(const util::Context& ctx, bool retryOn429, const std::string& url,
                               const library::Library& lib, int64_t limit, const VerifyStep& verify,
                               const std::string& dst) const;

 private:
  const std::shared_ptr<const Client> client_;
  JobFrame& frame_;
};

}  // namespace syncer
