/*
 * Listing checks (hasFirmware, usableDigest, fetchableFirmware) and library checks share one
 * measure, firmwareSize, which the library checks compare against the recorded or listed digest
 * and size.
 */
#include "syncer/firmware_rules.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/beneath.h"
#include "util/format.h"

namespace syncer {

int64_t firmwareSize(const library::Library& lib, std::string_view slug) {
  auto size = platform::FileSizeBeneath(lib.Root, library::PlayRef(slug, library::kFirmwareFile));
  // Any error is logged and then counts as no file, giving -1.
  if (!size) platform::LogRefusal(fmt::format("the firmware of play {}", slug), size.error());
  return size.value_or(-1);
}

bool hasFirmware(const remotePlay& play) {
  if (!play.Firmware) return false;
  const auto& f = *play.Firmware;
  // An empty format counts as the merged whole-flash one.
  return f.Available && !f.URL.empty() && (f.Format.empty() || f.Format == "esp-merged-0x0");
}

bool firmwareCurrent(const library::Library& lib, const remotePlay& play, const std::optional<metaFile>& record) {
  if (!play.Firmware || !record) return false;
  return util::EqualFold(record->Local.SHA256, play.Firmware->SHA256) &&
         firmwareSize(lib, play.Slug) == play.Firmware->Size;
}

std::optional<LocalFirmwareInfo> LocalFirmware(const std::string& libraryDir, std::string_view slug) {
  library::Library lib{libraryDir};
  auto record = readMeta(lib, slug);
  if (!record || record->Local.SHA256.empty()) return std::nullopt;
  // A size that differs from the recorded one means no firmware is reported for a flash.
  if (firmwareSize(lib, slug) != record->Local.FirmwareSize) return std::nullopt;
  return LocalFirmwareInfo{record->Local.SHA256, record->Local.FirmwareSize};
}

bool usableDigest(std::string_view sha256) {
  // The cast keeps isxdigit defined for bytes above 127.
  return sha256.size() == 64 &&
         std::all_of(sha256.begin(), sha256.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool fetchableFirmware(const remotePlay& play) {
  // A listed size of 0 or below fails here.
  return hasFirmware(play) && usableDigest(play.Firmware->SHA256) && play.Firmware->Size >= 1;
}

}  // namespace syncer
