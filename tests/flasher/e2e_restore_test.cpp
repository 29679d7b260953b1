// Factory restores and full-flash backups through the manager over a pseudo-terminal, the
// gadget found by the device search.
#include <gtest/gtest.h>


#include "e2e_rig.h"

namespace {

using e2e::loggedEnding;

using e2e::Bytes;
using e2e::Rig;
namespace fs = std::filesystem;

// Whole flash size: 8u << 20 = 8,388,608 bytes, which the document reports as "8MB". Every
// before-and-after read covers this full range.
constexpr uint32_t kFlash = 8u << 20;

// Whether s has the given shape: '#' stands for a decimal digit, anything else for itself.
bool shaped(const std::string& s, const std::string& shape) {
  // Comparing lengths first keeps shape[i] in range in the loop. For example, "12-3" fits "##-#",
  // but "1a-3" and "12-34" do not.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // The cast to unsigned char keeps std::isdigit defined for bytes above 0x7F.
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// Lines are split on '\n'. A trailing newline yields no empty last entry, so "a\nb\n" gives {"a",
// "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Report lines with the time line checked for its form and taken out.
std::vector<std::string> reportLines(const fs::path& p) {
  // The final newline is checked here because lines() would hide whether it is there.
  std::string text = e2e::readText(p);
  EXPECT_TRUE(text.ends_with("\n")) << p;
  auto out = lines(text);
  // Only the first "time=" line is taken out. Every other line stays for the exact comparison.
  auto it = std::ranges::find_if(out, [](const std::string& l) { return l.starts_with("time="); });
  if (it == out.end()) {
    ADD_FAILURE() << "no time line in " << p;
    return out;
  }
  // The timestamp differs on each run, so only its shape is checked: digits in date and time
  // positions, separated by '-', 'T' and ':'.
  EXPECT_TRUE(shaped(*it, "time=####-##-##T##:##:##")) << *it;
  out.erase(it);
  return out;
}

TEST(E2ERestore, FactoryRestoreLeavesTheIdentityArea) {
  // The same restore runs twice, each time in a new Rig: once without a full-flash copy and once
  // with one.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "with full backup" : "without full backup");
    Rig r;
    std::string set = r.factorySet();
    // Whole-flash read before the restore. It is compared with the full backup file and with every
    // byte outside the written sectors.
    Bytes before = r.gadget.ReadFlash(0, kFlash);
    auto trace = r.restore({.FirmwareDir = set, .BackupDir = r.backupDir().string(), .FullBackup = full});

    auto s = r.manager->Snapshot();
    ASSERT_EQ(s.Stage, device::Stage::Done) << util::Name(s.ErrorCode) << ": " << s.Error;
    EXPECT_EQ(s.Kind, device::JobKind::Restore);
    EXPECT_EQ(s.Percent, 100);
    EXPECT_EQ(s.Chip, "ESP32-C3");
    EXPECT_EQ(s.MAC, e2e::kMAC);
    EXPECT_EQ(s.Flash, "8MB");
    EXPECT_EQ(s.CardID, "keys");
    EXPECT_FALSE(s.CardIDOverwritten);
    EXPECT_TRUE(s.Restarted);
    // The gadget was found through the List hook, not through a given port, so the document names
    // neither a file nor a port.
    EXPECT_TRUE(s.File.empty());
    EXPECT_TRUE(s.Port.empty());
    EXPECT_EQ(trace.stages(), (std::vector<std::string>{"preparing", "waiting", "connecting", "checking", "backup",
                                                        "writing", "verifying", "cardid", "resetting"}));
    EXPECT_EQ(trace.count(device::EventType::Complete), 1);

    // The job folder and its copies taken before writing.
    fs::path folder = s.Session;
    EXPECT_EQ(folder.parent_path(), r.backupDir());
    // The folder name is eight digits, six digits, then the gadget's MAC in lowercase without
    // colons.
    EXPECT_TRUE(shaped(folder.filename().string(), "########-######-58cf79123456"))
        << folder;
    // The partition-table copy must equal bytes 0x8000 up to 0x9000 of the flash as it was before
    // the restore.
    EXPECT_EQ(e2e::readBytes(folder / "partition-table-before.bin"),
              Bytes(before.begin() + 0x8000, before.begin() + 0x9000));
    EXPECT_EQ(e2e::readBytes(folder / "cardid-before.bin"), e2e::keysArea());
    EXPECT_EQ(e2e::readBytes(folder / "cardid-after.bin"), e2e::keysArea());
    EXPECT_EQ(fs::exists(folder / "full-flash-before-restore.bin"), full);
    if (full) {
      EXPECT_TRUE(e2e::readBytes(folder / "full-flash-before-restore.bin") == before);
    }
    EXPECT_TRUE(fs::exists(r.backupDir() / "last-connection.log"));
    EXPECT_FALSE(e2e::readText(folder / "factory-restore.log").empty());

    // Every factory file in place; the identity area never written and unchanged; the rest of
    // the flash outside the written sectors as it was.
    Bytes after = r.gadget.ReadFlash(0, kFlash);
    // One flag per flash byte, set for every byte in a sector that some factory segment reaches.
    std::vector<bool> written(kFlash, false);
    for (const auto& seg : factory::Segments) {
      Bytes data = e2e::readBytes(fs::path(set) / std::string(seg.Name));
      ASSERT_EQ(data.size(), static_cast<size_t>(seg.Size));
      EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + seg.Offset)) << seg.Name;
      // The segment end is rounded up to a 0x1000 boundary. For example, an end of 0x10234 becomes
      // (0x10234 + 0xFFF) / 0x1000 * 0x1000 = 0x11000.
      auto end = (seg.End() + 0xFFF) / 0x1000 * 0x1000;
      std::fill(written.begin() + seg.Offset, written.begin() + end, true);
    }
    // FlashTouched shows the job sent no write to the identity area at all. Matching bytes alone
    // could not show that.
    EXPECT_FALSE(r.gadget.FlashTouched(e2e::kCardStart, e2e::kCardEnd));
    EXPECT_TRUE(std::equal(after.begin() + e2e::kCardStart, after.begin() + e2e::kCardEnd, e2e::keysArea().begin()));
    size_t changedOutside = 0;
    // Adding each bool counts as 0 or 1. Any byte outside the written sectors that differs from
    // before counts once.
    for (size_t i = 0; i < kFlash; i++) changedOutside += !written[i] && after[i] != before[i];
    EXPECT_EQ(changedOutside, 0u);

    // The report is compared line by line and in order, once its time line has been taken out.
    EXPECT_EQ(reportLines(folder / "factory-restore-report.txt"),
              (std::vector<std::string>{"tool=Ovelio Vezed factory restore",
                                        "factory_firmware=Ovelio-Factory-Default-v1.1.2",
                                        "port=" + r.pty->Path(),
                                        "chip=esp32c3",
                                        "mac=" + e2e::kMAC,
                                        "flash_size=8MB",
                                        "secure_boot=disabled",
                                        "flash_encryption=disabled",
                                        "cardid_sha256=" + firmware::Sha256Hex(e2e::keysArea()),
                                        "cardid_status=keys",
                                        std::string("full_backup=") + (full ? "yes" : "no"),
                                        "erase_flash=no",
                                        "verify_flash=passed",
                                        "cardid_unchanged=yes",
                                        "result=success"}));
    EXPECT_TRUE(loggedEnding(s, "Factory restore finished: firmware verified, cardid unchanged"));
  }
}

TEST(E2ERestore, IdentityAreaChangingUnderTheWrite) {
  Rig r;
  std::string set = r.factorySet();
  // As soon as Writing is announced, a different identity area (seed 99) is placed on the flash.
  // The restore's later check of the area must then fail with CardIDChanged.
  r.runner->onEvent = [&](const device::Event& e) {
    if (e.Type == device::EventType::Stage && e.Stage == device::Stage::Writing) r.gadget.WriteFlash(e2e::kCardStart, e2e::keysArea(99));
  };
  r.restore({.FirmwareDir = set, .BackupDir = r.backupDir().string()});
  auto s = r.manager->Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::CardIDChanged);
  EXPECT_EQ(s.Error, "cardid changed during the restore; stop using this device and contact Tallowick");
  // This shows the job itself did not write to the area. The change came only from the test.
  EXPECT_FALSE(r.gadget.FlashTouched(e2e::kCardStart, e2e::kCardEnd));

  // Both copies stay; no report.
  fs::path folder;
  // The restore's session folder is the only directory in the backup folder. The loop keeps the
  // last directory it sees.
  for (const auto& e : fs::directory_iterator(r.backupDir())) {
    if (e.is_directory()) folder = e.path();
  }
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(e2e::readBytes(folder / "cardid-before.bin"), e2e::keysArea());
  // The after-copy holds the changed area, so both versions stay on disk to compare. A failed
  // restore writes no report.
  EXPECT_EQ(e2e::readBytes(folder / "cardid-after.bin"), e2e::keysArea(99));
  EXPECT_FALSE(fs::exists(folder / "factory-restore-report.txt"));
}

TEST(E2EBackup, WholeFlashWithChecksumAndReport) {
  Rig r;
  Bytes flash = r.gadget.ReadFlash(0, kFlash);
  auto trace = r.restore({.BackupDir = r.backupDir().string(), .Kind = device::JobKind::Backup});

  auto s = r.manager->Snapshot();
  ASSERT_EQ(s.Stage, device::Stage::Done) << util::Name(s.ErrorCode) << ": " << s.Error;
  EXPECT_EQ(s.Kind, device::JobKind::Backup);
  EXPECT_EQ(s.Flash, "8MB");
  EXPECT_EQ(s.CardID, "keys");
  EXPECT_TRUE(s.Restarted);
  EXPECT_EQ(trace.stages(), (std::vector<std::string>{"preparing", "waiting", "connecting", "checking", "backup",
                                                      "verifying", "resetting"}));
  // Checked over the whole flash: a backup job must read only.
  EXPECT_FALSE(r.gadget.FlashTouched(0, kFlash)) << "a backup never writes";

  fs::path folder = s.Session, image = s.File;
  EXPECT_TRUE(shaped(folder.filename().string(), "########-######-58cf79123456-firmware-backup"))
      << folder;
  EXPECT_EQ(image.parent_path(), folder);
  // The first 15 characters of the folder name are the stamp: 8 digits, a dash, then 6 digits.
  std::string stamp = folder.filename().string().substr(0, 15);
  EXPECT_EQ(image.filename().string(), "Ovelio-58cf79123456-" + stamp + "-full-flash.bin");
  EXPECT_TRUE(e2e::readBytes(image) == flash);

  std::string sumFile = image.filename().string() + ".sha256";
  std::string digest = firmware::Sha256Hex(flash);
  // The two spaces between digest and name follow the text format that sha256sum -c reads, which
  // the next check relies on.
  EXPECT_EQ(e2e::readText(folder / sumFile), digest + "  " + image.filename().string() + "\n");
  // The command runs in the session folder so the relative name in the .sha256 file resolves
  // there. With --status, only the exit code is reported, and 0 means the file matches its
  // checksum.
  std::string check = "cd '" + folder.string() + "' && sha256sum -c --status '" + sumFile + "'";
  EXPECT_EQ(std::system(check.c_str()), 0) << check;

  EXPECT_EQ(reportLines(folder / "firmware-backup-report.txt"),
            (std::vector<std::string>{"tool=Ovelio Vezed firmware backup",
                                      "port=" + r.pty->Path(),
                                      "chip=esp32c3",
                                      "mac=" + e2e::kMAC,
                                      "flash_size=8MB",
                                      "security=secure_boot=disabled, flash_encryption=disabled",
                                      "file=" + image.filename().string(),
                                      "sha256=" + digest,
                                      "md5_device_match=yes",
                                      "cardid_status=keys",
                                      "written_to_device=no",
                                      "result=success"}));
  // The final log line must name the full path of the saved image.
  EXPECT_TRUE(loggedEnding(s, "Backup saved and checked against the device: " + image.string()));
}

}  // namespace
