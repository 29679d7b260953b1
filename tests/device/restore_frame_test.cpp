// The frame of the restore and backup jobs: the record the runner builds, the job log, error
// wrapping, identification and the job folder.
#include <gtest/gtest.h>

#include "io_faults.h"
#include "restore_rig.h"
#include "util/coded_error.h"

namespace restoretest {
namespace {

// make fills the job from the request and runner. JobKind::None becomes Restore, and a zero or
// negative WaitTimeout falls back to 150 s, while 30 s is kept. The poll interval is always 15 ms
// in these rows.
TEST(RestoreRecord, BuiltFromTheRequestAndTheRunner) {
  using device::JobKind;
  struct Case {
    JobKind requested;
    std::chrono::nanoseconds wait;
    JobKind kind;
    std::chrono::nanoseconds timeout;
  } cases[] = {
      {JobKind::Backup, {}, JobKind::Backup, std::chrono::seconds(150)},
      {JobKind::Restore, std::chrono::seconds(-1), JobKind::Restore, std::chrono::seconds(150)},
      {JobKind::None, std::chrono::seconds(30), JobKind::Restore, std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(device::Name(c.requested));
    device::Runner runner;
    runner.WaitTimeout = c.wait;
    device::Request request{.Kind = c.requested,
                            .Port = "/dev/cu.x",
                            .BackupDir = "/b",
                            .FirmwareDir = "/f",
                            .FullBackup = true};
    // No emit callback and an empty stop argument; only the fields filled from the request and
    // runner are checked.
    auto job = device::restoreJob::make(runner, util::Context::Background(), request, nullptr, {});
    EXPECT_EQ(job.kind, c.kind);
    EXPECT_EQ(job.timeout, c.timeout);
    EXPECT_EQ(job.interval, std::chrono::milliseconds(15));
    EXPECT_EQ(job.port, "/dev/cu.x");
    EXPECT_EQ(job.backupRoot, "/b");
    EXPECT_EQ(job.firmwareDir, "/f");
    EXPECT_TRUE(job.fullBackup);
    EXPECT_FALSE(job.freeSpace);  // the job asks the volume itself
    EXPECT_FALSE(job.writeStarted());
  }
}

// An all-blank line is dropped; trailing blanks are cut everywhere, leading ones only in the
// event. A 3000-character line stays whole in lines and the file but is cut to 2000 characters in
// the event. log() prefixes an [hh:mm:ss] time.
TEST(RestoreLog, LinesAreTrimmedKeptAndWrittenWhole) {
  TempDir dir;
  Recorder rec;
  device::restoreJob job;
  job.emit = rec.emit();
  job.logPath = dir / "job.log";

  job.raw(" \t\r\n");               // nothing left: dropped everywhere
  job.raw("  loader line \t\r\n");  // trailing blanks cut; leading ones only in the event
  const std::string longLine(3000, 'x');
  job.raw(longLine);
  job.log("Caught {} ({})", "/dev/cu.a", "b");

  EXPECT_EQ(job.lines.size(), 3u);
  EXPECT_EQ(job.lines[0], "  loader line");
  ASSERT_EQ(rec.logs().size(), 3u);
  EXPECT_EQ(rec.logs()[0], "loader line");
  EXPECT_EQ(rec.logs()[1], longLine.substr(0, 2000));
  EXPECT_TRUE(shaped(rec.logs()[2], "[##:##:##] Caught /dev/cu.a (b)")) << rec.logs()[2];
  // The file holds each kept line in order with a newline, uncut and with its leading blanks.
  EXPECT_EQ(readText(job.logPath), "  loader line\n" + longLine + "\n" + job.lines[2] + "\n");

  // A log file that cannot be written never stops the line.
  job.logPath = dir / "missing/job.log";
  job.raw("still here");
  EXPECT_EQ(job.lines.back(), "still here");
  EXPECT_EQ(rec.logs().back(), "still here");
}

TEST(RestoreLog, JobFolderTakesOverTheLog) {
  TempDir dir;
  device::restoreJob job;
  job.backupRoot = dir.path;
  job.logPath = dir / "last-connection.log";
  job.raw("before");
  // session creates the job folder under backupRoot and moves the log into it. The new log starts
  // with the earlier lines, then a "Backup folder:" line, then later lines, and the old log keeps
  // only what came before.
  auto folder = job.session("20260101-120000-58cf79123456", "factory-restore.log");
  ASSERT_TRUE(folder) << folder.error().Message();
  job.raw("after");
  EXPECT_EQ(readText(dir / "last-connection.log"), "before\n");
  auto lines = splitLines(readText(*folder + "/factory-restore.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "before");
  EXPECT_TRUE(lines[1].ends_with("] Backup folder: " + *folder)) << lines[1];
  EXPECT_EQ(lines[2], "after");

  // Two jobs within one second on the same gadget: the second cannot have the folder.
  auto again = job.session("20260101-120000-58cf79123456", "factory-restore.log");
  ASSERT_FALSE(again);
  // The second mkdir meets EEXIST, reported with code "backup" and the system's wording.
  EXPECT_EQ(codeOf(again.error()), "backup");
  EXPECT_EQ(again.error().Message(), "mkdir " + *folder + ": File exists");
}

// The job folder's entry is flushed into the backup folder before the job writes into it: a
// backup folder that cannot be flushed fails the job before anything is read.
TEST(RestoreLog, TheBackupFolderIsFlushedOnceTheJobFolderIsMade) {
  TempDir dir;
  device::restoreJob job;
  job.backupRoot = dir.path;
  // Only directories under dir fail fsync, so the files are untouched and only the folder flush
  // fails; Armed disarms at the end of the scope.
  iofault::Armed fault({.pathPart = dir.path, .syncFails = true, .foldersOnly = true});
  auto folder = job.session("20260101-120000-58cf79123456", "factory-restore.log");
  ASSERT_FALSE(folder);
  EXPECT_EQ(codeOf(folder.error()), "backup");
  // The failing sync names the backup root, the folder that holds the new job folder's entry.
  EXPECT_EQ(folder.error().Message(), "sync " + dir.path + ": Input/output error");
}

// A sentinel error, so Is can show the original survives wrapping.
inline constexpr util::Sentinel ErrWire{"read timed out"};

TEST(RestoreFrame, WrappingKeepsTheFirstCode) {
  device::restoreJob job;
  // Before writing begins, an uncoded failure gets "<step> failed:" and the code connect, and Is
  // still finds the sentinel.
  auto plain = job.fail("read", util::Error(ErrWire));
  EXPECT_EQ(codeOf(plain), "connect");
  EXPECT_EQ(plain.Message(), "read failed: read timed out");
  EXPECT_TRUE(plain.Is(ErrWire));
  auto coded = util::coded(util::Code::DiskSpace, "Less than 32 MB free in the backup folder");
  // A coded error passes through unchanged.
  EXPECT_EQ(job.fail("read", coded).Message(), coded.Message());

  ASSERT_TRUE(job.beginWriting());
  // After beginWriting an uncoded failure becomes "write", while a coded one keeps its own code.
  EXPECT_EQ(codeOf(job.fail("write", util::Error(ErrWire))), "write");
  EXPECT_EQ(codeOf(job.fail("write", coded)), "disk_space");
  // Once the write is due the job cannot be stopped, and says so to whoever asks.
  EXPECT_FALSE(job.stop->Request());
  EXPECT_TRUE(job.checkCancel());
  device::restoreJob asked;
  // A stop requested before writing makes both checkCancel and beginWriting fail as cancelled, and
  // writing never starts.
  ASSERT_TRUE(asked.stop->Request());
  EXPECT_EQ(codeOf(asked.checkCancel().error()), "cancelled");
  EXPECT_EQ(codeOf(asked.beginWriting().error()), "cancelled");
  EXPECT_FALSE(asked.writeStarted());

  // A backup's last stop refuses later stops but its read is no write: its faults stay "connect".
  device::restoreJob reading;
  ASSERT_TRUE(reading.lastStop());
  EXPECT_FALSE(reading.stop->Request());
  EXPECT_TRUE(reading.checkCancel());
  EXPECT_FALSE(reading.writeStarted());
  EXPECT_EQ(codeOf(reading.fail("read", util::Error(ErrWire))), "connect");
  device::restoreJob askedFirst;
  ASSERT_TRUE(askedFirst.stop->Request());
  // lastStop also refuses once a stop has been requested.
  EXPECT_EQ(codeOf(askedFirst.lastStop().error()), "cancelled");

  // The deadline counts as a stop.
  device::restoreJob late;
  // A zero timeout means the context is already expired when checkCancel looks.
  late.ctx = util::Context::Background().WithTimeout(std::chrono::nanoseconds(0));
  EXPECT_EQ(codeOf(late.checkCancel().error()), "cancelled");
}

// A gadget whose chip, MAC and flash reads are given; nothing else is reached.
class ScriptedDevice final : public device::Device {
 public:
  ScriptedDevice(std::string chip, std::string mac) : chip_(std::move(chip)), mac_(std::move(mac)) {}
  util::Result<std::string> Chip() override { return chip_; }
  util::Status Close() override { return {}; }
  util::Result<std::string> MAC() override { return mac_; }
  util::Result<std::string> MD5(uint32_t, uint32_t) override { return unused(); }
  util::Result<int64_t> Prepare(int) override { return unused(); }
  util::Result<esp::Bytes> Read(uint32_t, uint32_t size, esp::Progress progress) override {
    // reads counts every call, including failing ones. The error comes only once the count passes
    // readsBeforeError and readError is set.
    if (++reads > readsBeforeError && readError) return util::Fail(*readError);
    // shortBy drops bytes from the end, so the caller sees a short read.
    esp::Bytes out(size - shortBy, 0x5A);
    if (progress) {
      // Reports at steps of size/4. For 0x4004 that is 0, 0x1001, 0x2002, 0x3003 and 0x4004, or 0,
      // 25, 50, 75 and 100 percent, which gives the five Progress events counted below.
      for (uint32_t done = 0; done <= size; done += size / 4) progress(done, size);
    }
    return out;
  }
  util::Status Reset() override { return unused(); }
  util::Result<esp::SecurityFlags> Security() override { return unused(); }
  util::Status Write(const std::vector<esp::Segment>&, esp::Progress) override { return unused(); }

  uint32_t shortBy = 0;
  std::optional<util::Error> readError;  // for every read after the first readsBeforeError
  int readsBeforeError = 0;
  int reads = 0;

 private:
  // Any call these tests do not expect fails with "not expected".
  static std::unexpected<util::Error> unused() { return util::Fail(util::Errorf("not expected")); }
  std::string chip_, mac_;
};

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Sorted, so the comparison does not depend on directory order.
  std::ranges::sort(out);
  return out;
}

TEST(RestoreFrame, ReadToSavesWhatTheDeviceGives) {
  TempDir dir;
  Recorder rec;
  device::restoreJob job;
  job.emit = rec.emit();
  job.folder = std::make_shared<device::jobFolder>(device::jobFolder::Open(dir.path).value());
  ScriptedDevice dev("ESP32-C3", "58:cf:79:12:34:56");

  // The small copies give no progress; larger reads report each whole percent.
  ASSERT_TRUE(job.readTo(dev, 0x356000, 0x4000, "cardid-before.bin"));
  EXPECT_EQ(rec.count(device::EventType::Progress), 0);
  EXPECT_EQ(readBytes(dir / "cardid-before.bin"), esp::Bytes(0x4000, 0x5A));
  // Saved backups are readable and writable only by their owner.
  EXPECT_EQ(std::filesystem::status(dir / "cardid-before.bin").permissions(), std::filesystem::perms(0600));
  ASSERT_TRUE(job.readTo(dev, 0, 0x4004, "big.bin"));
  EXPECT_EQ(rec.count(device::EventType::Progress), 5);
  EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"big.bin", "cardid-before.bin"}));

  dev.shortBy = 16;
  // 0x1000 requested and 16 short leaves 4080 of 4096 bytes. They are kept under the .incomplete
  // name, and the final name is never created.
  auto shortRead = job.readTo(dev, 0x8000, 0x1000, "partition-table-before.bin");
  ASSERT_FALSE(shortRead);
  EXPECT_EQ(codeOf(shortRead.error()), "backup");
  EXPECT_EQ(shortRead.error().Message(), "Backup partition-table-before.bin has 4080 of 4096 bytes (what was read is kept in " +
                                             (dir / "partition-table-before.bin.incomplete") + ")");
  EXPECT_EQ(readBytes(dir / "partition-table-before.bin.incomplete"), esp::Bytes(4080, 0x5A));
  EXPECT_FALSE(std::filesystem::exists(dir / "partition-table-before.bin"));

  dev.shortBy = 0;
  // The subfolder does not exist, so opening the .incomplete file fails with ENOENT, coded
  // "backup".
  auto unwritable = job.readTo(dev, 0x8000, 0x1000, "missing/x.bin");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(codeOf(unwritable.error()), "backup");
  EXPECT_EQ(unwritable.error().Message(), "open " + (dir / "missing/x.bin.incomplete") + ": No such file or directory");

  dev.readError = util::Errorf("serial port closed");
  // A device read failure is coded "connect" before writing begins, and no .incomplete file is
  // left because nothing arrived.
  auto failed = job.readTo(dev, 0x356000, 0x4000, "cardid-after.bin");
  EXPECT_EQ(codeOf(failed.error()), "connect");
  EXPECT_EQ(failed.error().Message(), "read failed: serial port closed");
  EXPECT_FALSE(std::filesystem::exists(dir / "cardid-after.bin.incomplete"));  // it held nothing
  ASSERT_TRUE(job.beginWriting());
  // After beginWriting the same device failure is coded "write".
  EXPECT_EQ(codeOf(job.readTo(dev, 0x356000, 0x4000, "cardid-after.bin").error()), "write");
}

// The whole flash goes to its file a piece at a time: a gadget unplugged half-way leaves the
// pieces read so far under the incomplete name, and the error says where.
TEST(RestoreFrame, AWholeFlashReadKeepsWhatArrivedBeforeAFailure) {
  TempDir dir;
  Recorder rec;
  device::restoreJob job;
  job.emit = rec.emit();
  job.folder = std::make_shared<device::jobFolder>(device::jobFolder::Open(dir.path).value());
  ScriptedDevice dev("ESP32-C3", "58:cf:79:12:34:56");

  // 0x280000 bytes come in pieces of 1 MiB, 1 MiB and 0.5 MiB, and percents only rise, ending at
  // 100.
  ASSERT_TRUE(job.readTo(dev, 0, 0x280000, "whole.bin"));
  EXPECT_EQ(dev.reads, 3);  // 1 MiB pieces
  EXPECT_EQ(readBytes(dir / "whole.bin").size(), 0x280000u);
  std::vector<int> percents;
  for (const auto& e : rec.events) percents.push_back(e.Percent);
  EXPECT_TRUE(std::ranges::is_sorted(percents));
  EXPECT_EQ(percents.back(), 100);

  dev.reads = 0;
  dev.readError = util::Errorf("serial port closed");
  dev.readsBeforeError = 2;
  // With readsBeforeError 2, the first two 1 MiB pieces arrive and the third read fails. That
  // leaves 0x200000 bytes kept, and the message adds where they are.
  auto failed = job.readTo(dev, 0, 0x300000, "unplugged.bin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(dev.reads, 3);
  EXPECT_EQ(codeOf(failed.error()), "connect");
  EXPECT_EQ(failed.error().Message(),
            "read failed: serial port closed (what was read is kept in " + (dir / "unplugged.bin.incomplete") + ")");
  EXPECT_EQ(readBytes(dir / "unplugged.bin.incomplete"), esp::Bytes(0x200000, 0x5A));
  EXPECT_FALSE(std::filesystem::exists(dir / "unplugged.bin"));
}

// The chip name matches in any case, so "esp32-c3" passes. The MAC must be six colon-separated
// pairs of lower-case hex digits, so a short MAC, path characters or upper case fail as "connect".
TEST(RestoreFrame, Identify) {
  struct Case {
    std::string chip, mac, code, message;
  } cases[] = {
      {"esp32-c3", "58:cf:79:12:34:56", "", ""},
      {"ESP32-S3", "58:cf:79:12:34:56", "wrong_chip", "Detected ESP32-S3; Ovelio uses ESP32-C3"},
      // The MAC becomes a folder name: only twelve lower-case hexadecimal digits may.
      {"ESP32-C3", "58:cf:79:12:34:5", "connect", R"(read MAC failed: unexpected MAC address "58:cf:79:12:34:5")"},
      {"ESP32-C3", "58:cf:79:12:../x", "connect", R"(read MAC failed: unexpected MAC address "58:cf:79:12:../x")"},
      {"ESP32-C3", "58:CF:79:12:34:56", "connect", R"(read MAC failed: unexpected MAC address "58:CF:79:12:34:56")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip + " " + c.mac);
    Recorder rec;
    device::restoreJob job;
    job.emit = rec.emit();
    job.port = "/dev/cu.usbmodem1101";
    ScriptedDevice dev(c.chip, c.mac);
    auto id = job.identify(dev);
    if (c.code.empty()) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(id->mac, c.mac);
      EXPECT_TRUE(rec.logged("] ESP32-C3 locked on /dev/cu.usbmodem1101, MAC 58:cf:79:12:34:56"));
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(codeOf(id.error()), c.code);
      EXPECT_EQ(id.error().Message(), c.message);
    }
  }
}

TEST(FactoryRestore, RefusesGadgetsItCannotRestore) {
  struct Case {
    const char* name;
    sim::Config config;
    std::string code, message;
  } cases[] = {
      {"16 MB flash", [] {
         sim::Config c;
         c.flashSize = 16u << 20;
         c.jedec = 0x1840C8;
         return c;
       }(), "flash_size", "The factory firmware needs exactly 8 MB flash, found 16MB"},
      {"secure boot", [] {
         sim::Config c;
         c.identity.secureBoot = true;
         return c;
       }(), "secure", "Secure Boot or Flash Encryption is enabled; refusing to write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.config);
    // Runs the whole job against the simulated gadget; it must refuse before touching flash.
    auto st = rig.job(rig.request()).execute();
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), c.code);
    EXPECT_EQ(st.error().Message(), c.message);
    // Nothing was written to the simulated flash and no Complete event was emitted.
    EXPECT_TRUE(rig.gadget.FlashLog().empty());
    EXPECT_EQ(rig.recorder.count(device::EventType::Complete), 0);
    // The last stage emitted is "checking", so the refusal comes before any later stage.
    EXPECT_EQ(rig.recorder.stages().back(), "checking");
  }
}

}  // namespace
}  // namespace restoretest
