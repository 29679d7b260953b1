// The full-flash backup through the runner's Restore entry on a named port: the image is the
// gadget's flash, its digest file checks with sha256sum, and nothing is written to the device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "firmware/sha256.h"
#include "io_faults.h"
#include "restore_rig.h"
#include "util/coded_error.h"

namespace restoretest {
namespace {

// Builds a gadget with 2 MB of flash (2u << 20 = 2,097,152 bytes). The Backup cases below expect
// "2MB" in the report and a card identity status of "bad_length" for it, where the default config
// gives "8MB" and "keys".
sim::Config flash2MB() {
  sim::Config c;
  c.flashSize = 2u << 20;
  c.jedec = 0x1540C8;
  return c;
}

// Each case runs a whole backup through the runner's Restore entry and checks the folder and image
// names, the image bytes, the digest file, the 13-line report, the stage order and the final
// Complete event. Only the size, security and cardid lines of the report change from case to case.
TEST(Backup, ImageIsTheFlashAndItsDigestFileChecks) {
  struct Case {
    const char* name;
    sim::Config config;
    std::string size;
    std::string security;
    std::string cardid;
  } cases[] = {
      {"8 MB", {}, "8MB", "secure_boot=disabled, flash_encryption=disabled", "keys"},
      {"2 MB ends before the identity area", flash2MB(), "2MB", "secure_boot=disabled, flash_encryption=disabled",
       "bad_length"},
      {"flash encryption on", [] {
         sim::Config c = flash2MB();
         // A non-zero count makes the report say flash_encryption=enabled. It also makes the
         // encrypted-data warning appear in the log, which the check at the end of the loop
         // compares against flashCryptCnt != 0.
         c.identity.flashCryptCnt = 1;
         return c;
       }(), "2MB", "secure_boot=disabled, flash_encryption=enabled", "bad_length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh rig, so no gadget state, recorded events or folders carry over from
    // the case before.
    Rig rig(c.config, sim::Link::UartBridge);
    auto request = rig.request(device::JobKind::Backup);
    // With the port named, the stage list below has no "waiting": the job goes from "preparing"
    // straight to "connecting".
    request.Port = kGadgetPort.Device;
    auto st = rig.runner.Restore(util::Context::Background().WithTimeout(std::chrono::minutes(30)), request,
                                 rig.recorder.emit(), rig.stop);
    ASSERT_TRUE(st) << st.error().Message();

    const std::string folder = rig.jobFolder();
    const std::string folderName = std::filesystem::path(folder).filename().string();
    // Each # stands for one digit. substr(0, 15) therefore takes "########-######" (8 + 1 + 6
    // characters), the stamp that the image name repeats.
    ASSERT_TRUE(shaped(folderName, "########-######-58cf79123456-firmware-backup")) << folderName;
    const std::string imageName = "Ovelio-58cf79123456-" + folderName.substr(0, 15) + "-full-flash.bin";
    const uint32_t size = rig.gadget.config().flashSize;
    const esp::Bytes flash = rig.gadget.ReadFlash(0, size);
    EXPECT_EQ(readBytes(folder + "/" + imageName), flash);
    // The digest line is the hex digest, two spaces, the bare image name and a newline. That is
    // the layout `sha256sum -c` reads.
    EXPECT_EQ(readText(folder + "/" + imageName + ".sha256"), firmware::Sha256Hex(flash) + "  " + imageName + "\n");
    // The command changes into the folder first because the digest file names the image without a
    // path. With --status the exit code is the only result, and 0 means the digest matched.
    const std::string check = "cd '" + folder + "' && sha256sum -c --status '" + imageName + ".sha256'";
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
    EXPECT_TRUE(rig.gadget.FlashLog().empty());  // nothing erased or written

    auto report = splitLines(readText(folder + "/firmware-backup-report.txt"));
    ASSERT_EQ(report.size(), 13u);
    EXPECT_TRUE(shaped(report[1], "time=####-##-##T##:##:##")) << report[1];
    report[1] = "time=";
    EXPECT_EQ(report, (std::vector<std::string>{
                          "tool=Ovelio Vezed firmware backup",
                          "time=",
                          "port=/dev/cu.usbmodem1101",
                          "chip=esp32c3",
                          "mac=58:cf:79:12:34:56",
                          "flash_size=" + c.size,
                          "security=" + c.security,
                          "file=" + imageName,
                          "sha256=" + firmware::Sha256Hex(flash),
                          "md5_device_match=yes",
                          "cardid_status=" + c.cardid,
                          "written_to_device=no",
                          "result=success",
                      }));

    EXPECT_EQ(rig.recorder.stages(), (std::vector<std::string>{"preparing", "connecting", "checking", "backup",
                                                               "verifying", "resetting"}));
    const Event& last = rig.recorder.events.back();
    EXPECT_EQ(last.Type, device::EventType::Complete);
    EXPECT_EQ(last.Session, folder);
    EXPECT_EQ(last.File, folder + "/" + imageName);
    EXPECT_EQ(last.CardID, c.cardid);
    EXPECT_TRUE(last.Restarted);
    // The warning must appear exactly when the case turns flash encryption on, and never
    // otherwise.
    EXPECT_EQ(rig.recorder.logged("Flash Encryption is enabled; the backup holds encrypted data and only fits this device"),
              c.config.identity.flashCryptCnt != 0);
    EXPECT_TRUE(rig.recorder.logged("Backup saved and checked against the device: " + last.File));
    EXPECT_TRUE(rig.recorder.logged("Firmware backup (read only; nothing is written to the device)"));
    EXPECT_NE(readText(folder + "/firmware-backup.log").find("Reading the whole " + c.size + " flash"),
              std::string::npos);
  }
}

// The threshold is the flash size plus 32 MB. For 2 MB that is (2 + 32) << 20 = 35,651,584 bytes,
// and the fake volume reports 35,651,583, one byte short, so the job must refuse.
TEST(Backup, NeedsTheFlashSizePlusThirtyTwoMegabytesFree) {
  Rig rig(flash2MB());
  auto job = rig.job(rig.request(device::JobKind::Backup));
  std::string asked;
  job.freeSpace = [&](const std::string& folder) -> util::Result<uint64_t> {
    asked = folder;
    return (uint64_t{2 + 32} << 20) - 1;
  };
  auto st = job.execute();
  ASSERT_EQ(codeOf(st), "disk_space");
  EXPECT_EQ(st.error().Message(), "Not enough free space in the backup folder");
  // The free space is asked of the job folder, so that folder already exists at this point.
  EXPECT_EQ(asked, rig.jobFolder());
  // Only the log may be in the folder. An empty folder also passes this loop.
  for (const auto& e : std::filesystem::directory_iterator(asked)) {
    EXPECT_EQ(e.path().filename(), "firmware-backup.log");  // no image was started
  }
}

// The read is never interrupted, so a stop asked for during it is refused (not taken and ignored).
TEST(Backup, StopDuringTheReadIsRefused) {
  Rig rig(flash2MB());
  // The optional tells "never asked" (empty) apart from "asked and refused" (false). Both would
  // fail if the Backup stage event never fired.
  std::optional<bool> taken;
  rig.recorder.also = [&](const Event& e) {
    if (e.Type == device::EventType::Stage && e.Stage == device::Stage::Backup) taken = rig.stop->Request();
  };
  auto st = rig.job(rig.request(device::JobKind::Backup)).execute();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(taken, false);
  EXPECT_EQ(rig.recorder.events.back().Type, device::EventType::Complete);
  // The digest file exists, so the read ran to its end despite the stop request.
  EXPECT_TRUE(std::filesystem::exists(rig.recorder.events.back().File + ".sha256"));
}

// --- the job's files when the volume misbehaves ---

struct BackupFiles : testing::Test {
  // Runs a backup of a 2 MB gadget; gives its result.
  util::Status run() { return rig.job(rig.request(device::JobKind::Backup)).execute(); }
  // This is the folder the rig's job wrote into. The tests below list its files and build every
  // expected path from it.
  std::string folder() const { return rig.jobFolder(); }
  std::string imageName() const {
    return "Ovelio-58cf79123456-" + std::filesystem::path(folder()).filename().string().substr(0, 15) + "-full-flash.bin";
  }
  // The image carries this ".incomplete" name until it has been checked. Each failure case expects
  // the image to stay under this name.
  std::string part() const { return folder() + "/" + imageName() + ".incomplete"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder())) out.push_back(e.path().filename().string());
    // The names are sorted, so the comparisons do not depend on the order the directory is listed
    // in.
    std::ranges::sort(out);
    return out;
  }
  bool loggedSaved() const {
    return std::ranges::any_of(rig.recorder.logs(), [](const std::string& m) { return m.find("Backup saved") != std::string::npos; });
  }
  // rig is declared before flash, so it is built first; flash reads from its gadget. Swapping the
  // two declarations would read from a rig not yet built.
  Rig rig{flash2MB()};
  // The flash is copied before any job runs, and the tests compare the files on disk against this
  // copy.
  const esp::Bytes flash = rig.gadget.ReadFlash(0, 2u << 20);
};

TEST_F(BackupFiles, AnImageThatCannotBeFlushedIsNotReportedSaved) {
  // Only the sync of the image fails, and every write succeeds. The partial file therefore still
  // holds the whole flash, yet it must not be reported as saved.
  iofault::Armed fault({.pathPart = "-full-flash.bin", .syncFails = true});
  auto st = run();
  ASSERT_EQ(codeOf(st), "backup");
  EXPECT_EQ(st.error().Message(), "sync " + part() + ": Input/output error (what was read is kept in " + part() + ")");
  EXPECT_FALSE(loggedSaved());
  EXPECT_EQ(names(), (std::vector<std::string>{imageName() + ".incomplete", "firmware-backup.log"}));
  EXPECT_EQ(readBytes(part()), flash);
}

// The image is whole, checked and renamed when the folder's flush fails: the error says where it
// is, under its final name.
TEST_F(BackupFiles, AFolderFlushThatFailsAfterTheRenameNamesTheImageWhereItIs) {
  // foldersOnly limits the failure to directories whose path holds "-firmware-backup", which is
  // the job folder. The image was already renamed, but neither the digest file nor the report
  // follows it.
  iofault::Armed fault({.pathPart = "-firmware-backup", .syncFails = true, .foldersOnly = true});
  auto st = run();
  ASSERT_EQ(codeOf(st), "backup");
  const std::string image = folder() + "/" + imageName();
  EXPECT_EQ(st.error().Message(),
            "sync " + folder() + ": Input/output error (the checked image is kept in " + image + ")");
  EXPECT_FALSE(loggedSaved());
  EXPECT_EQ(names(), (std::vector<std::string>{imageName(), "firmware-backup.log"}));
  EXPECT_EQ(readBytes(image), flash);
}

// The job folder is opened once: a link put in its place during the job sends nothing elsewhere.
TEST_F(BackupFiles, AJobFolderSwappedForALinkDuringTheJobReceivesEverything) {
  const std::filesystem::path elsewhere = rig.stateDir / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::string swapped, moved;
  // The swap runs once, at the Checking stage. The real folder is renamed aside, and a link to
  // "elsewhere" takes its old path. Every file must still land in the moved folder and none in
  // "elsewhere".
  rig.recorder.also = [&](const Event& e) {
    if (e.Type != device::EventType::Stage || e.Stage != device::Stage::Checking || !swapped.empty()) return;
    swapped = folder();
    moved = swapped + "-moved";
    std::filesystem::rename(swapped, moved);
    std::filesystem::create_directory_symlink(elsewhere, swapped);
  };
  auto st = run();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_FALSE(swapped.empty());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // The stamp comes from the name the folder had before the swap, which is also the name the image
  // was given.
  const std::string stamp = std::filesystem::path(swapped).filename().string().substr(0, 15);
  const std::string image = "Ovelio-58cf79123456-" + stamp + "-full-flash.bin";
  std::vector<std::string> inMoved;
  for (const auto& f : std::filesystem::directory_iterator(moved)) inMoved.push_back(f.path().filename().string());
  std::ranges::sort(inMoved);
  EXPECT_EQ(inMoved, (std::vector<std::string>{image, image + ".sha256", "firmware-backup-report.txt",
                                               "firmware-backup.log"}));
  EXPECT_EQ(readBytes(moved + "/" + image), flash);
  EXPECT_NE(readText(moved + "/firmware-backup.log").find("Backup saved and checked against the device"),
            std::string::npos);
}

TEST_F(BackupFiles, AVolumeThatFillsUpHalfWayLeavesNoImageUnderItsFinalName) {
  // Writes stop after 1 << 20 = 1,048,576 bytes, half of the 2 MB flash. The partial file must
  // hold exactly the first 1 MiB.
  iofault::Armed fault({.pathPart = "-full-flash.bin", .spaceLeft = 1 << 20});
  auto st = run();
  ASSERT_EQ(codeOf(st), "backup");
  EXPECT_EQ(st.error().Message(),
            "write " + part() + ": No space left on device (what was read is kept in " + part() + ")");
  EXPECT_EQ(names(), (std::vector<std::string>{imageName() + ".incomplete", "firmware-backup.log"}));
  EXPECT_EQ(readBytes(part()), esp::Bytes(flash.begin(), flash.begin() + (1 << 20)));
}

TEST_F(BackupFiles, TheDeviceDigestIsComparedWithTheFileOnDisk) {
  // The file is changed once the Verifying stage starts, after the write and before the
  // comparison. At that point it still carries its ".incomplete" name, which still contains
  // "-full-flash.bin".
  rig.recorder.also = [&](const Event& e) {
    if (e.Type != device::EventType::Stage || e.Stage != device::Stage::Verifying) return;
    // The volume kept one byte other than it was given.
    for (const auto& f : std::filesystem::directory_iterator(folder())) {
      if (f.path().filename().string().find("-full-flash.bin") == std::string::npos) continue;
      std::fstream io(f.path(), std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(0x1000);
      // XOR with 0xFF changes every bit, so the byte at 0x1000 always ends up different from the
      // flash.
      io.put(static_cast<char>(flash[0x1000] ^ 0xFF));
    }
  };
  auto st = run();
  ASSERT_EQ(codeOf(st), "backup");
  EXPECT_EQ(st.error().Message(),
            "The saved backup does not match the device; try again (what was read is kept in " + part() + ")");
  EXPECT_FALSE(loggedSaved());
  EXPECT_EQ(names(), (std::vector<std::string>{imageName() + ".incomplete", "firmware-backup.log"}));
}

// The image is whole and checked; a report that cannot be flushed is told in the log, and the
// job still ends done.
TEST_F(BackupFiles, AReportThatCannotBeSavedIsToldNotDropped) {
  // The report is also written under a ".incomplete" name first, as the expected message shows.
  // Its failed sync is logged, and the job still succeeds.
  iofault::Armed fault({.pathPart = "firmware-backup-report.txt", .syncFails = true});
  auto st = run();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(rig.recorder.logged("Could not save the report: sync " + folder() +
                                  "/firmware-backup-report.txt.incomplete: Input/output error"));
  EXPECT_EQ(readBytes(folder() + "/" + imageName()), flash);
  EXPECT_TRUE(loggedSaved());
}

TEST_F(BackupFiles, ALinkPlantedAtALogIsNotFollowed) {
  // Before the run, a link to a file outside the backup folder is planted where the connection log
  // goes.
  const std::string victim = rig.stateDir / "victim";
  std::ofstream(victim) << "untouched";
  std::filesystem::create_symlink(victim, rig.backupDir / "last-connection.log");
  auto st = run();
  ASSERT_TRUE(st) << st.error().Message();
  // The target's text is unchanged and the link is still a link, so the job wrote through neither.
  EXPECT_EQ(readText(victim), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(rig.backupDir / "last-connection.log"));
}

}  // namespace
}  // namespace restoretest
