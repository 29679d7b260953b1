// One play's firmware into the library: downloaded, checked against the listed size and digest,
// stored and recorded in its metadata file.
#include "syncer/firmware_fetch.h"

#include <fmt/format.h>

#include "firmware/firmware.h"
#include "util/format.h"

namespace syncer {

util::Status FirmwareFetch::Run(const util::Context& ctx, const library::Library& lib, const remotePlay& play) const {
  if (lib.Root.empty() || !library::ValidSlug(play.Slug)) return util::Fail(util::Error::New("invalid play"));
  if (!hasFirmware(play)) return util::Fail(ErrNoFirmware);
  const remoteFirmware& fw = *play.Firmware;
  // Without a digest the download could not be checked, and the flash, which needs the
  // recorded digest, would refuse it anyway.
  if (!usableDigest(fw.SHA256)) {
    return util::Fail(util::Error::Wrapped(fmt::format("{}: no usable SHA-256 listed", ErrNoFirmware.text), ErrNoFirmware));
  }
  // Listed beyond the limit: the download would fail with this once the limit was read, so it
  // fails before a request.
  if (fw.Size > kFirmwareLimit) return util::Fail(permanent(ErrFileTooLarge));
  const VerifyStep verify = [&](int fd, const std::string& path) {
    return firmware::VerifyOpen(fd, path, fw.Size, fw.SHA256);
  };
  TRY(fetcher_.DownloadRetried(ctx, false, fw.URL, lib, kFirmwareLimit, verify,
                               library::PlayRef(play.Slug, library::kFirmwareFile)));
  TRY(meta_.Update(lib, play.Slug, std::nullopt, [&](localState& l) {
    l.SHA256 = util::Lower(fw.SHA256);
    l.FirmwareSize = fw.Size;
    l.RevisionID = play.RevisionID;
  }));
  return {};
}


}  // namespace syncer
