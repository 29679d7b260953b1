// The factory restore: copies first, then the four factory files at their offsets, a digest
// check, and proof that the identity area is exactly as it was.
#include "device/flash/cardid.h"
#include "device/flash/mac.h"
#include "device/flash/verify.h"
#include "device/restore/job_files.h"
#include "device/restore/restore_job.h"
#include "device/runner/chip.h"
#include "device/runner/progress.h"
#include "device/runner/security.h"
#include "factory/factory.h"
#include "firmware/firmware.h"
#include "firmware/sha256.h"
#include "util/coded_error.h"
#include "util/time.h"

namespace device {

namespace {

// This is the only flash size accepted; it is compared with the size that Prepare detects.
constexpr auto kFlash = static_cast<uint32_t>(firmware::FlashSize);
// The 4 KiB partition table at 0x8000 is saved before anything is written.
constexpr uint32_t kPartitionTable = 0x8000;
constexpr uint32_t kPartitionTableSize = 0x1000;
constexpr uint32_t kCardID = factory::CardIDStart;
// The identity area spans factory::CardIDStart up to, but not including, CardIDEnd.
constexpr uint32_t kCardIDSize = factory::CardIDEnd - factory::CardIDStart;

const char* yesNo(bool v) { return v ? "yes" : "no"; }

}  // namespace

// Takes a device that is already caught. Steps run in a fixed order: identify, job folder,
// security check, flash size, backups, last stop, write, verify, identity-area comparison, report
// and reset. Until beginWriting, a stop or any failure leaves the flash untouched.
util::Result<restoreResult> factoryRestore(restoreFrame& job, Device& dev, const std::vector<esp::Segment>& segments,
                                           bool fullBackup) {
  const auto id = TRY(job.identify(dev));
  const std::string stamp = util::FormatLocal(util::Time::Now(), "%Y%m%d-%H%M%S");
  // identify has already refused any MAC that macDigits rejects, so the dereference holds.
  const std::string folder = TRY(job.session(stamp + "-" + *macDigits(id.mac), "factory-restore.log"));
  job.stage(Stage::Checking);

  // The security check runs before the first read or write.
  TRY(RequireNoSecurity(dev, "Secure Boot or Flash Encryption is enabled; refusing to write"));
  job.log("Secure Boot and Flash Encryption are both disabled");

  auto size = dev.Prepare(kJobBaud);
  if (!size) return util::Fail(job.fail("prepare", std::move(size).error()));
  // The match must be exact, so a larger flash is refused as well as a smaller one.
  if (*size != kFlash) {
    std::string name = esp::SizeName(*size);
    return util::Fail(util::coded(util::Code::FlashSize, "The factory firmware needs exactly 8 MB flash, found {}",
                            name.empty() ? "unknown" : name));
  }
  job.emit(Event{.Type = EventType::Identified, .Chip = id.chip, .MAC = id.mac, .Flash = esp::SizeName(kFlash)});
  job.log("8 MB flash confirmed");
  // A stop asked for during identification or preparation ends the job here, before the backups
  // are read.
  TRY(job.checkCancel());

  job.stage(Stage::Backup);
  job.log("Backing up the partition table");
  TRY(job.readTo(dev, kPartitionTable, kPartitionTableSize, "partition-table-before.bin"));
  job.log("Backing up the cardid identity area");
  // These bytes stay in memory, and the area is compared with them after verification.
  const esp::Bytes before = TRY(job.readTo(dev, kCardID, kCardIDSize, "cardid-before.bin"));
  const std::string cardidSHA = firmware::Sha256Hex(before);
  const std::string status = cardIDStatus(before);
  job.log("cardid SHA-256 {}, status {}", cardidSHA, status);

  if (fullBackup) {
    // free() treats an unknown volume as unlimited, so the check then passes.
    if (job.free(folder) < kBackupSpare) {
      return util::Fail(util::coded(util::Code::DiskSpace, "Less than 32 MB free in the backup folder"));
    }
    job.log("Backing up the whole 8 MB flash; this takes a few minutes");
    // This digest is only logged; the report records only whether a full backup was made.
    std::string digest = firmware::Sha256Hex(TRY(job.readTo(dev, 0, kFlash, "full-flash-before-restore.bin")));
    job.log("Full backup SHA-256 {}", digest);
  }
  // From here on, no stop is accepted and wrapped errors carry the code "write".
  TRY(job.beginWriting());

  job.stage(Stage::Writing);
  job.log("Writing the four factory segments (no erase_flash, cardid untouched)");
  // The segments are written as given; flash outside them is neither erased nor written.
  if (auto st = dev.Write(segments, percent(job.emit)); !st) return util::Fail(job.fail("write", std::move(st).error()));

  job.stage(Stage::Verifying);
  job.log("Verifying every segment");
  if (auto st = verify(dev, segments); !st) return util::Fail(job.fail("verify", std::move(st).error()));

  job.stage(Stage::CardID);
  const esp::Bytes after = TRY(job.readTo(dev, kCardID, kCardIDSize, "cardid-after.bin"));
  // A changed identity area is reported only after the firmware is already written and verified,
  // and with its own error code.
  if (after != before) {
    return util::Fail(util::coded(util::Code::CardIDChanged,
                            "cardid changed during the restore; stop using this device and contact Tallowick"));
  }
  job.log("cardid is byte-for-byte unchanged");

  // A failure to save the report is only logged, so the job still succeeds.
  job.saveReport("factory-restore-report.txt", {
           std::string("tool=Ovelio Vezed factory restore"),
           fmt::format("factory_firmware={}", factory::SetName),
           "time=" + util::FormatLocal(util::Time::Now(), "%Y-%m-%dT%H:%M:%S"),
           "port=" + job.port,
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
       });

  job.stage(Stage::Resetting);
  // A failed reset does not fail the job; it is reported through Restarted.
  bool restarted = dev.Reset().has_value();
  if (!restarted) job.log("Firmware verified, but the device did not restart by itself; unplug and replug USB");
  job.log("Factory restore finished: firmware verified, cardid unchanged");
  // File stays empty because a restore produces no image.
  return restoreResult{.MAC = id.mac, .Session = folder, .CardID = status, .File = "", .Restarted = restarted};
}

}  // namespace device
