// The factory restore: copies first, then the four factory files at their offsets, a digest
// check, and proof that the identity area is exactly as it was.
#include <filesystem>

#include "device/cardid.h"
#include "device/job_files.h"
#include "device/mac.h"
#include "device/progress.h"
#include "device/restore_job.h"
#include "device/verify.h"
#include "device/chip.h"
#include "factory/factory.h"
#include "firmware/firmware.h"
#include "firmware/sha256.h"
#include "util/coded_error.h"
#include "util/time.h"

namespace device {

namespace {

// The restore accepts only a device whose prepared flash size equals this exactly; the accepted
// sizes the flash job allows do not apply here.
constexpr auto kFlash = static_cast<uint32_t>(firmware::FlashSize);
constexpr uint32_t kPartitionTable = 0x8000;
constexpr uint32_t kPartitionTableSize = 0x1000;
constexpr uint32_t kCardID = factory::CardIDStart;
// The identity area is read before and after writing, and the two reads must match byte for byte.
constexpr uint32_t kCardIDSize = factory::CardIDEnd - factory::CardIDStart;
constexpr uint64_t kFullBackupSpare = 0x2000000;  // 32 MiB

std::string path(const std::string& folder, const char* name) {
  return (std::filesystem::path(folder) / name).string();
}

const char* yesNo(bool v) { return v ? "yes" : "no"; }

}  // namespace

// Everything up to beginWriting only reads the device, so any failure before it returns with the
// flash untouched and only backups and the log written.
util::Result<restoreResult> restoreJob::restore(Device& dev, const std::vector<esp::Segment>& segments) {
  const auto id = TRY(identify(dev));
  const std::string stamp = util::FormatLocal(util::Time::Now(), "%Y%m%d-%H%M%S");
  // The session folder is named from the local time stamp and the MAC digits, so each run gets its
  // own folder.
  const std::string folder = TRY(session(stamp + "-" + *macDigits(id.mac), "factory-restore.log"));
  stage(Stage::Checking);

  auto security = dev.Security();
  if (!security) {
    return util::Fail(util::coded("secure", "Could not confirm the security settings: {}", security.error()));
  }
  // Either feature being on makes the restore refuse before any write.
  if (security->SecureBoot || security->FlashEncryption) {
    return util::Fail(util::coded("secure", "Secure Boot or Flash Encryption is enabled; refusing to write"));
  }
  log("Secure Boot and Flash Encryption are both disabled");

  auto size = dev.Prepare(kJobBaud);
  if (!size) return util::Fail(fail("prepare", std::move(size).error()));
  // Only an exact match passes; 16 or 32 MiB flash is refused here.
  if (*size != kFlash) {
    std::string name = esp::SizeName(*size);
    return util::Fail(util::coded("flash_size", "The factory firmware needs exactly 8 MB flash, found {}",
                            name.empty() ? "unknown" : name));
  }
  emit(Event{.Type = "identified", .Chip = id.chip, .MAC = id.mac, .Flash = esp::SizeName(kFlash)});
  log("8 MB flash confirmed");
  TRY(checkCancel());

  stage(Stage::Backup);
  log("Backing up the partition table");
  TRY(readTo(dev, kPartitionTable, kPartitionTableSize, path(folder, "partition-table-before.bin")));
  log("Backing up the cardid identity area");
  // These bytes are kept for the comparison after the write, and their digest and status go into
  // the report.
  const esp::Bytes before = TRY(readTo(dev, kCardID, kCardIDSize, path(folder, "cardid-before.bin")));
  const std::string cardidSHA = firmware::Sha256Hex(before);
  const std::string status = cardIDStatus(before);
  log("cardid SHA-256 {}, status {}", cardidSHA, status);

  if (fullBackup) {
    // The whole flash needs kFlash bytes; the check requires at least 32 MiB free before the long
    // read starts.
    if (free(folder) < kFullBackupSpare) {
      return util::Fail(util::coded("disk_space", "Less than 32 MB free in the backup folder"));
    }
    log("Backing up the whole 8 MB flash; this takes a few minutes");
    std::string digest = firmware::Sha256Hex(TRY(readTo(dev, 0, kFlash, path(folder, "full-flash-before-restore.bin"))));
    log("Full backup SHA-256 {}", digest);
  }
  TRY(beginWriting());

  stage(Stage::Writing);
  log("Writing the four factory segments (no erase_flash, cardid untouched)");
  // Only the ranges of the given segments are written. The identity area is expected to lie
  // outside them, which the comparison after verification proves.
  if (auto st = dev.Write(segments, percent(emit)); !st) return util::Fail(fail("write", std::move(st).error()));

  stage(Stage::Verifying);
  log("Verifying every segment");
  if (auto st = verify(dev, segments); !st) return util::Fail(fail("verify", std::move(st).error()));

  stage(Stage::CardID);
  const esp::Bytes after = TRY(readTo(dev, kCardID, kCardIDSize, path(folder, "cardid-after.bin")));
  // Any differing byte fails the job, even though the write and the verification passed.
  if (after != before) {
    return util::Fail(util::coded("cardid_changed",
                            "cardid changed during the restore; stop using this device and contact Tallowick"));
  }
  log("cardid is byte-for-byte unchanged");

  std::string report;
  // The fixed values for flash size, security, verify_flash and cardid_unchanged hold because
  // reaching this point means each of those checks passed.
  for (const auto& line : {
           std::string("tool=Ovelio Vezed factory restore"),
           fmt::format("factory_firmware={}", factory::SetName),
           "time=" + util::FormatLocal(util::Time::Now(), "%Y-%m-%dT%H:%M:%S"),
           "port=" + port,
           std::string("chip=esp32c3"),
           "mac=" + id.mac,
           std::string("flash_size=8MB"),
           std::string("secure_boot=disabled"),
           std::string("flash_encryption=disabled"),
           "cardid_sha256=" + cardidSHA,
           "cardid_status=" + status,
           fmt::format("full_backup={}", yesNo(fullBackup)),
           std::string("erase_flash=no"),
           std::string("verify_flash=passed"),
           std::string("cardid_unchanged=yes"),
           std::string("result=success"),
       }) {
    report += line + "\n";
  }
  (void)writeFile(path(folder, "factory-restore-report.txt"), report);

  stage(Stage::Resetting);
  // A failed reset does not fail the job; it is reported through Restarted.
  bool restarted = dev.Reset().has_value();
  if (!restarted) log("Firmware verified, but the device did not restart by itself; unplug and replug USB");
  log("Factory restore finished: firmware verified, cardid unchanged");
  return restoreResult{.MAC = id.mac, .Session = folder, .CardID = status, .File = "", .Restarted = restarted};
}

}  // namespace device
