// The factory restore against the simulated gadget: copies before writing, the four factory
// files at their offsets, an identity area that is never written, and the report.
#include <gtest/gtest.h>

#include "device/flash/cardid.h"
#include "firmware/sha256.h"
#include "restore_rig.h"
#include "util/coded_error.h"

namespace restoretest {
namespace {

// kAreaEnd - kArea is the identity area's length, so kAreaEnd is one past its last byte; the tests
// check that no flash operation touches [kArea, kAreaEnd) and that its contents still equal
// keysArea().
constexpr uint32_t kArea = factory::CardIDStart;
constexpr uint32_t kAreaEnd = factory::CardIDEnd;

// Runs the whole restore twice, first without and then with the full copy. Each pass checks the
// flash, the copies, their permissions, the report, the stages, the events and both logs.
TEST(FactoryRestore, WritesTheSetAndNeverTheIdentityArea) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "with full backup" : "without full backup");
    Rig rig;
    // Snapshot of all 8 MB (0x800000 bytes) taken before the job. It serves as the reference for
    // unchanged bytes, for the partition-table copy and for the full copy.
    const esp::Bytes before = rig.gadget.ReadFlash(0, 0x800000);
    int freeQueries = 0;
    auto request = rig.request();
    request.FullBackup = full;
    auto job = rig.job(request);
    // The stub reports 1 TiB (1 << 40) free, so the space check never fails here. It counts its
    // calls so the test can show that only the full-backup path queries free space.
    job.freeSpace = [&](const std::string&) -> util::Result<uint64_t> {
      freeQueries++;
      return uint64_t{1} << 40;
    };

    auto st = job.execute();
    ASSERT_TRUE(st) << st.error().Message();

    // Each factory file sits at its offset; nothing outside the sectors they fill changed.
    const esp::Bytes after = rig.gadget.ReadFlash(0, 0x800000);
    // Marks every byte that the write is allowed to change. Any unmarked byte that differs from
    // the snapshot counts as a change outside the factory set.
    std::vector<bool> written(after.size(), false);
    for (const auto& row : factory::Segments) {
      auto data = factory::ReadCarried(fmt::format("firmware/{}", row.Name)).value();
      EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + row.Offset)) << row.Name;
      // Rounds the segment end up to a whole sector, because the sectors that a segment partly
      // fills are erased too. For a 0x1000-byte sector, an end of 0x9001 gives (0x9001 + 0xFFF) /
      // 0x1000 * 0x1000 = 0xA000.
      int64_t end = (row.End() + sim::kSectorSize - 1) / sim::kSectorSize * sim::kSectorSize;
      std::fill(written.begin() + row.Offset, written.begin() + end, true);
    }
    size_t changedOutside = 0;
    for (size_t i = 0; i < after.size(); i++) changedOutside += !written[i] && after[i] != before[i];
    EXPECT_EQ(changedOutside, 0u);
    // Two separate guarantees are checked: the gadget saw no operation on the area, and a
    // read-back still matches the keys pattern.
    EXPECT_FALSE(rig.gadget.FlashTouched(kArea, kAreaEnd));
    EXPECT_EQ(rig.gadget.ReadFlash(kArea, kAreaEnd - kArea), keysArea());

    // Copies taken before the write, and the area read back after it.
    const std::string folder = rig.jobFolder();
    // The folder name follows the shape in the pattern and ends with the gadget's MAC,
    // 58:cf:79:12:34:56, with its colons dropped.
    EXPECT_TRUE(shaped(std::filesystem::path(folder).filename().string(), "########-######-58cf79123456")) << folder;
    // The partition-table copy is exactly the 0x1000 bytes from 0x8000 up to 0x9000 of the
    // pre-write snapshot.
    EXPECT_EQ(readBytes(folder + "/partition-table-before.bin"), esp::Bytes(before.begin() + 0x8000, before.begin() + 0x9000));
    EXPECT_EQ(readBytes(folder + "/cardid-before.bin"), keysArea());
    EXPECT_EQ(readBytes(folder + "/cardid-after.bin"), keysArea());
    // The full 8 MB copy is written only when FullBackup was requested.
    EXPECT_EQ(std::filesystem::exists(folder + "/full-flash-before-restore.bin"), full);
    // Flash copies carry the gadget's keys: the owner alone may read them; reports stay 0644.
    for (const char* name : {"/partition-table-before.bin", "/cardid-before.bin", "/cardid-after.bin"}) {
      EXPECT_EQ(std::filesystem::status(folder + name).permissions(), std::filesystem::perms(0600)) << name;
    }
    if (full) {
      EXPECT_EQ(std::filesystem::status(folder + "/full-flash-before-restore.bin").permissions(),
                std::filesystem::perms(0600));
      EXPECT_EQ(readBytes(folder + "/full-flash-before-restore.bin"), before);
    }
    EXPECT_EQ(freeQueries, full ? 1 : 0);  // only the full copy asks for space

    auto report = splitLines(readText(folder + "/factory-restore-report.txt"));
    // The report has exactly 16 lines. The time line differs on every run, so it is shape-checked
    // and then blanked before the whole list is compared.
    ASSERT_EQ(report.size(), 16u);
    EXPECT_TRUE(shaped(report[2], "time=####-##-##T##:##:##")) << report[2];
    report[2] = "time=";
    EXPECT_EQ(report, (std::vector<std::string>{
                          "tool=Ovelio Vezed factory restore",
                          "factory_firmware=Ovelio-Factory-Default-v1.1.2",
                          "time=",
                          "port=/dev/cu.usbmodem1101",
                          "chip=esp32c3",
                          "mac=58:cf:79:12:34:56",
                          "flash_size=8MB",
                          "secure_boot=disabled",
                          "flash_encryption=disabled",
                          "cardid_sha256=" + firmware::Sha256Hex(keysArea()),
                          "cardid_status=keys",
                          full ? "full_backup=yes" : "full_backup=no",
                          "erase_flash=no",
                          "verify_flash=passed",
                          "cardid_unchanged=yes",
                          "result=success",
                      }));
    // The last report line is terminated with a newline.
    EXPECT_EQ(readText(folder + "/factory-restore-report.txt").back(), '\n');

    // The job's steps, its events and where the log went.
    EXPECT_EQ(rig.recorder.stages(), (std::vector<std::string>{"preparing", "waiting", "connecting", "checking",
                                                               "backup", "writing", "verifying", "cardid",
                                                               "resetting"}));
    // The last event must be the single Complete event. It carries the MAC, the job folder as
    // Session, the identity status "keys", an empty File and Restarted set.
    const Event& last = rig.recorder.events.back();
    EXPECT_EQ(last.Type, device::EventType::Complete);
    EXPECT_EQ(last.MAC, "58:cf:79:12:34:56");
    EXPECT_EQ(last.Session, folder);
    EXPECT_EQ(last.CardID, "keys");
    EXPECT_EQ(last.File, "");
    EXPECT_TRUE(last.Restarted);
    EXPECT_EQ(rig.recorder.count(device::EventType::Complete), 1);
    EXPECT_EQ(rig.gadget.CurrentMode(), sim::Mode::Firmware);
    EXPECT_TRUE(rig.recorder.logged("Caught /dev/cu.usbmodem1101 (USB JTAG/serial debug unit)"));
    EXPECT_TRUE(rig.recorder.logged("ESP32-C3 locked on /dev/cu.usbmodem1101, MAC 58:cf:79:12:34:56"));
    EXPECT_TRUE(rig.recorder.logged("cardid is byte-for-byte unchanged"));
    EXPECT_TRUE(rig.recorder.logged("Factory restore finished: firmware verified, cardid unchanged"));
    // The warning about a long copy is logged exactly when a full backup runs.
    EXPECT_EQ(rig.recorder.logged("Backing up the whole 8 MB flash; this takes a few minutes"), full);
    for (const auto& e : rig.recorder.events) {
      if (e.Type == device::EventType::Identified) {
        EXPECT_EQ(e.Flash, "8MB");
      }
    }

    // The root log holds only the lines written before the job folder was chosen. The job log
    // repeats those lines and then continues with the folder line and the loader and device lines.
    const std::string rootLog = readText(rig.backupDir / "last-connection.log");
    const std::string jobLog = readText(folder + "/factory-restore.log");
    EXPECT_NE(rootLog.find("Scanning for an Espressif USB device"), std::string::npos);
    EXPECT_EQ(rootLog.find("Backup folder: "), std::string::npos);
    EXPECT_EQ(jobLog.substr(0, rootLog.size()), rootLog);  // the job log starts with every earlier line
    EXPECT_NE(jobLog.find("] Backup folder: " + folder + "\n"), std::string::npos);
    EXPECT_NE(jobLog.find("Device restarted\n"), std::string::npos);  // loader and device lines as they come
  }
}

// The identity area is rewritten through the simulator once the Writing stage starts. The restore
// must notice the difference when it reads the area back, fail with cardid_changed, keep both
// copies and write no report.
TEST(FactoryRestore, IdentityAreaChangedUnderTheWrite) {
  Rig rig;
  // The test changes the area the moment the write begins, after the copy was taken.
  const esp::Bytes changed = ImagePattern(kAreaEnd - kArea, 7);
  // The recorder calls this hook for every event the job emits, so the direct write happens after
  // the before-copy was saved.
  rig.recorder.also = [&](const Event& e) {
    if (e.Type == device::EventType::Stage && e.Stage == device::Stage::Writing) rig.gadget.WriteFlash(kArea, changed);
  };
  auto st = rig.job(rig.request()).execute();
  ASSERT_EQ(codeOf(st), "cardid_changed");
  EXPECT_EQ(st.error().Message(),
            "cardid changed during the restore; stop using this device and contact Tallowick");
  const std::string folder = rig.jobFolder();
  EXPECT_EQ(readBytes(folder + "/cardid-before.bin"), keysArea());
  EXPECT_EQ(readBytes(folder + "/cardid-after.bin"), changed);
  EXPECT_FALSE(std::filesystem::exists(folder + "/factory-restore-report.txt"));
  // The test's own WriteFlash does not register as touching the area, so this still shows that the
  // job never wrote there.
  EXPECT_FALSE(rig.gadget.FlashTouched(kArea, kAreaEnd));
  EXPECT_EQ(rig.recorder.count(device::EventType::Complete), 0);
  // The job stops at the identity check: no Complete event, and the resetting stage is never
  // reached.
  EXPECT_EQ(rig.recorder.stages().back(), "cardid");
}

// The threshold is 32 MiB: 31 MiB fails with disk_space, exactly 32 MiB passes, and a failed
// free-space query is treated as unlimited space.
TEST(FactoryRestore, FullBackupNeedsThirtyTwoMegabytesFree) {
  struct Case {
    const char* name;
    util::Result<uint64_t> free;
    std::string code;
  } cases[] = {
      {"31 MiB", uint64_t{31} << 20, "disk_space"},
      {"32 MiB", uint64_t{32} << 20, ""},
      {"query fails: unlimited", util::Fail(util::Errorf("statvfs: input/output error")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto request = rig.request();
    request.FullBackup = true;
    auto job = rig.job(request);
    // Each case's Result, value or error, is returned as is for every query.
    job.freeSpace = [&](const std::string&) { return c.free; };
    // Stop right after the copies: a passing check then ends at the last cancel point.
    rig.recorder.also = [&](const Event& e) {
      // The full-backup hash is logged only after the full copy is done. A stop requested at that
      // point is the first one the job sees after the copies.
      if (e.Type == device::EventType::Log && e.Message.find("Full backup SHA-256") != std::string::npos) rig.stop->Request();
    };
    auto st = job.execute();
    const std::string folder = rig.jobFolder();
    // When space runs out, the small copies already exist and the full copy was never started.
    if (c.code == "disk_space") {
      ASSERT_EQ(codeOf(st), "disk_space");
      EXPECT_EQ(st.error().Message(), "Less than 32 MB free in the backup folder");
      EXPECT_TRUE(std::filesystem::exists(folder + "/partition-table-before.bin"));
      EXPECT_TRUE(std::filesystem::exists(folder + "/cardid-before.bin"));
      EXPECT_FALSE(std::filesystem::exists(folder + "/full-flash-before-restore.bin"));
    } else {
      // A stop asked during the full copy takes effect right after it, before any write.
      ASSERT_EQ(codeOf(st), "cancelled");
      EXPECT_EQ(st.error().Message(), "Stopped before anything was written");
      // A passing space check lets the full copy complete, and it matches the current flash byte
      // for byte.
      EXPECT_EQ(readBytes(folder + "/full-flash-before-restore.bin"), rig.gadget.ReadFlash(0, 0x800000));
    }
    // In every case the device's flash log stays empty, so nothing was written.
    EXPECT_TRUE(rig.gadget.FlashLog().empty());
  }
}

// The restore says no to a stop from the moment its write is due; a backup, which does not look
// for a stop once it reads, says no from its read on.
TEST(StopSignal, ClosedByTheRestoreBeforeItWritesAndByTheBackupBeforeItReads) {
  // For each job kind, records at every stage after preparing whether a stop would still be
  // accepted, and compares that list with the expected window.
  for (auto kind : {device::JobKind::Restore, device::JobKind::Backup}) {
    SCOPED_TRACE(device::Name(kind));
    Rig rig;
    std::vector<std::pair<std::string, bool>> open;  // stage, whether a stop would still be taken
    rig.recorder.also = [&](const Event& e) {
      if (e.Type == device::EventType::Stage && e.Stage != device::Stage::Preparing) {
        // Closed() reports that the job no longer accepts a stop, so the pair stores its negation.
        open.emplace_back(device::Name(e.Stage), !rig.stop->Closed());
      }
    };
    auto st = rig.job(rig.request(kind)).execute();
    ASSERT_TRUE(st) << st.error().Message();
    std::vector<std::pair<std::string, bool>> want;
    if (kind == device::JobKind::Restore) {
      want = {{"waiting", true},  {"connecting", true}, {"checking", true}, {"backup", true},
              {"writing", false}, {"verifying", false}, {"cardid", false},  {"resetting", false}};
    } else {
      want = {{"waiting", true},  {"connecting", true}, {"checking", true},
              {"backup", false}, {"verifying", false}, {"resetting", false}};
    }
    EXPECT_EQ(open, want);
    // Once the job has finished, the stop signal is closed and Request returns false.
    EXPECT_FALSE(rig.stop->Request());
  }
}

// Each kind of damage to the factory set must fail with code firmware while the job is still
// preparing, before any device is captured.
TEST(FactoryRestore, FactorySetIsCheckedBeforeAnyDeviceSearch) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    std::string message;
  } cases[] = {
      {"missing file", [](const std::string& d) { std::filesystem::remove(d + "/imgava.bin"); },
       "Factory firmware file missing: imgava.bin"},
      {"one byte more", [](const std::string& d) { std::ofstream(d + "/zemk_card.bin", std::ios::app) << 'x'; },
       "Factory firmware failed its check: zemk_card.bin"},
      {"same size, other bytes",
       [](const std::string& d) {
         // Opening the file with in|out keeps its contents, because nothing is truncated. One byte
         // at offset 100 is overwritten, so the size stays the same and only the content check can
         // catch the change.
         std::fstream f(d + "/partition-table.bin", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('\x7f');
       },
       "Factory firmware failed its check: partition-table.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.damage(rig.firmwareDir);
    auto st = rig.job(rig.request()).execute();
    ASSERT_EQ(codeOf(st), "firmware");
    EXPECT_EQ(st.error().Message(), c.message);
    // Stopping in "preparing" with no captures shows the check runs before any device search.
    EXPECT_EQ(rig.recorder.stages(), std::vector<std::string>{"preparing"});
    EXPECT_EQ(rig.captures, 0);
  }
}

}  // namespace
}  // namespace restoretest
