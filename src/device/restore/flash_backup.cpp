// The full-flash backup: one read of the whole flash, checked against the device's own digest.
// Nothing is written to the device.
#include <filesystem>

#include "device/flash/cardid.h"
#include "device/flash/mac.h"
#include "device/restore/job_files.h"
#include "device/restore/restore_job.h"
#include "device/runner/chip.h"
#include "esp/digest.h"
#include "factory/factory.h"
#include "firmware/sha256.h"
#include "util/coded_error.h"
#include "util/format.h"
#include "util/time.h"

namespace device {

namespace {


const char* onOff(bool v) { return v ? "enabled" : "disabled"; }

}  // namespace

util::Result<restoreResult> flashBackup(restoreFrame& job, Device& dev) {
  const auto id = TRY(job.identify(dev));
  const std::string stamp = util::FormatLocal(util::Time::Now(), "%Y%m%d-%H%M%S");
  const std::string mac = *macDigits(id.mac);
  const std::string folder = TRY(job.session(stamp + "-" + mac + "-firmware-backup", "firmware-backup.log"));
  job.stage(Stage::Checking);

  std::string securityText;
  if (auto security = dev.Security(); !security) {
    securityText = fmt::format("unknown ({})", security.error());
  } else {
    securityText = fmt::format("secure_boot={}, flash_encryption={}", onOff(security->SecureBoot),
                               onOff(security->FlashEncryption));
    if (security->FlashEncryption) {
      job.log("Flash Encryption is enabled; the backup holds encrypted data and only fits this device");
    }
  }

  auto prepared = dev.Prepare(kJobBaud);
  if (!prepared) return util::Fail(job.fail("prepare", std::move(prepared).error()));
  const int64_t size = *prepared;
  if (size == 0) return util::Fail(util::coded(util::Code::FlashSize, "Could not detect the flash size"));
  const std::string sizeName = esp::SizeName(size);
  job.emit(Event{.Type = EventType::Identified, .Chip = id.chip, .MAC = id.mac, .Flash = sizeName});
  // The read is not looked at again for a stop, so from here on one is refused rather than
  // accepted and ignored.
  TRY(job.lastStop());

  job.stage(Stage::Backup);
  const std::string imageName = fmt::format("Ovelio-{}-{}-full-flash.bin", mac, stamp);
  const std::string imagePath = job.folder->pathOf(imageName);
  job.log("Reading the whole {} flash; this takes a few minutes", sizeName);
  if (job.free(folder) < static_cast<uint64_t>(size) + kBackupSpare) {
    return util::Fail(util::coded(util::Code::DiskSpace, "Not enough free space in the backup folder"));
  }
  // The image keeps its incomplete name until the file on disk matches the device.
  jobFile file = TRY(job.readCopy(dev, 0, static_cast<uint32_t>(size), imageName));
  const std::string part = file.location();

  job.stage(Stage::Verifying);
  auto deviceMD5 = dev.MD5(0, static_cast<uint32_t>(size));
  if (!deviceMD5) {
    return util::Fail(
        keptIn(util::coded(util::Code::Backup, "Could not check the backup against the device: {}", deviceMD5.error()), part));
  }
  auto onDisk = file.ReadBack();
  if (!onDisk) return util::Fail(keptIn(util::coded(util::Code::Backup, "{}", onDisk.error()), part));
  const esp::Bytes& image = *onDisk;
  if (!util::EqualFold(util::Hex(esp::md5(image)), *deviceMD5)) {
    return util::Fail(keptIn(util::coded(util::Code::Backup, "The saved backup does not match the device; try again"), part));
  }
  if (auto st = file.Finish(); !st) {
    if (!file.renamed()) return util::Fail(keptIn(util::coded(util::Code::Backup, "{}", st.error()), part));
    // Only the folder's flush failed: the image on disk is whole and checked, under its name.
    util::Error cause = std::move(st).error();
    std::string message = fmt::format("{} (the checked image is kept in {})", cause.Message(), file.location());
    return util::Fail(util::codedWithCause(util::Code::Backup, std::move(message), std::move(cause)));
  }

  const std::string sha = firmware::Sha256Hex(image);
  const std::string status =
      static_cast<int64_t>(image.size()) >= factory::CardIDEnd
          ? cardIDStatus(std::span(image).subspan(factory::CardIDStart, factory::CardIDEnd - factory::CardIDStart))
          : "bad_length";

  // The format sha256sum -c reads: digest, two blanks, the file name beside it. The image is
  // saved and checked by now; the files that describe it are told about when they fail.
  if (auto st = saveFile(*job.folder, imageName + ".sha256", sha + "  " + imageName + "\n"); !st) {
    job.log("Could not save the SHA-256 file: {}", st.error());
  }
  job.saveReport("firmware-backup-report.txt", {
           std::string("tool=Ovelio Vezed firmware backup"),
           "time=" + util::FormatLocal(util::Time::Now(), "%Y-%m-%dT%H:%M:%S"),
           "port=" + job.port,
           std::string("chip=esp32c3"),
           "mac=" + id.mac,
           "flash_size=" + sizeName,
           "security=" + securityText,
           "file=" + imageName,
           "sha256=" + sha,
           std::string("md5_device_match=yes"),
           "cardid_status=" + status,
           std::string("written_to_device=no"),
           std::string("result=success"),
       });
  job.log("Backup saved and checked against the device: {}", imagePath);

  job.stage(Stage::Resetting);
  bool restarted = dev.Reset().has_value();
  if (!restarted) job.log("Backup finished, but the device did not restart by itself; unplug and replug USB");
  return restoreResult{.MAC = id.mac, .Session = folder, .CardID = status, .File = imagePath, .Restarted = restarted};
}

}  // namespace device
