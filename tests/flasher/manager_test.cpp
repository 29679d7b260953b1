// The job manager over a scripted runner: starting and refusing jobs, the file pre-check, the
// request handed to the runner, deadlines, results, cancelling and resetting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "device/runner/json.h"
#include "fake_runner.h"
#include "firmware/sha256.h"
#include "flasher/manager.h"
#include "image_builder.h"
#include "refuse_threads.h"
#include "support/files.h"
#include "util/coded_error.h"
#include "util/guard.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using flashertest::FakeRunner;
using flashertest::Gate;
using flashertest::stage;
using flashertest::waitEnded;

// A manager over a fake runner, with a valid firmware file for flash jobs.
class ManagerTest : public ::testing::Test {
 protected:
  // Every test starts with a valid image stored as the firmware of slug "snake". The digest and
  // size in `flashJob` are taken from this same image, so the pre-check passes unless a case
  // changes them.
  ManagerTest() {
    image_ = testimage::Image{.segments = {64, 32}}.Build();
    firmwareOf("snake", image_);
  }

  // Puts a play's firmware file into the library.
  std::filesystem::path firmwareOf(const std::string& slug, const testimage::Bytes& image) const {
    // The file goes to library/vovud/<slug>/firmware.bin, the path the manager hands the runner as
    // `Image` in FlashJobRunsAndEndsDone.
    const auto path = library() / "vovud" / slug / "firmware.bin";
    std::filesystem::create_directories(path.parent_path());
    testimage::writeFile(path, image);
    return path;
  }
  std::filesystem::path library() const { return dir_ / "library"; }

  // The digest and size are computed from `image_`, so tests that plant other files must clear or
  // change them to reach other checks.
  flasher::Job flashJob() const {
    return flasher::Job{.Slug = "snake",
                        .Port = "/dev/ttyACM0",
                        .Library = library().string(),
                        .SHA256 = firmware::Sha256Hex(image_),
                        .Size = static_cast<int64_t>(image_.size()),
                        .Baud = 921600,
                        .BackupDir = (dir_ / "backups").string()};
  }

  // Makes the runner wait in `s` until released or stopped; a stop ends it "cancelled".
  void holdIn(device::Stage s) {
    // Captures `this` and the stage by value, so the body stays valid after `holdIn` returns.
    runner_->body = [this, s](const util::Context&, const device::Emit& emit, device::StopSignal* stop) -> util::Status {
      emit(stage(s));
      // The gate opens only after the stage event is emitted, so a test that waits on `reached_`
      // sees that stage in Snapshot.
      reached_.Open();
      // `Wait` with the stop signal's token returns false when a stop is requested. The runner
      // then fails with a Cancelled code, which the cancel tests expect to end as stage Cancelled.
      if (!release_.Wait(flashertest::tokenOf(stop))) return util::Fail(util::coded(util::Code::Cancelled, "Stopped before anything was written"));
      return {};
    };
  }

  // Every file the tests write, library and backups included, lives below this temporary folder.
  testimage::TempDir dir_;
  testimage::Bytes image_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  // `reached_` tells the test the runner is inside its stage; `release_` lets the runner return.
  Gate reached_, release_;
};

// Serialises a state through ordered JSON so documents compare as exact strings.
std::string doc(const flasher::State& s) { return util::Dump(nlohmann::ordered_json(s)); }

// A fresh manager reports stage idle and zero times, serialised as the year-one timestamps.
TEST_F(ManagerTest, NewManagerIsIdle) {
  flasher::Manager m(runner_);
  EXPECT_FALSE(m.Active());
  EXPECT_EQ(doc(m.Snapshot()),
            R"({"active":false,"stage":"idle","percent":0,"logs":null,)"
            R"("startedAt":"0001-01-01T00:00:00Z","endedAt":"0001-01-01T00:00:00Z"})");
}

TEST_F(ManagerTest, FlashJobRunsAndEndsDone) {
  flasher::Manager m(runner_);
  holdIn(device::Stage::Connecting);
  // Taken before Start, so the job's StartedAt must not be earlier.
  auto before = util::Time::Now();
  ASSERT_TRUE(m.Start(flashJob()));
  reached_.Wait();
  auto running = m.Snapshot();
  EXPECT_TRUE(running.Active);
  EXPECT_EQ(running.Kind, device::JobKind::Flash);
  EXPECT_EQ(running.Slug, "snake");
  EXPECT_EQ(running.Port, "/dev/ttyACM0");
  EXPECT_EQ(running.Stage, device::Stage::Connecting);
  // EndedAt stays zero while the job is held in its stage.
  EXPECT_TRUE(running.EndedAt.IsZero());
  EXPECT_GE(running.StartedAt.Point(), before.Point());
  release_.Open();
  waitEnded(m);

  auto s = m.Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Done);
  EXPECT_EQ(s.Percent, 100);
  EXPECT_FALSE(s.EndedAt.IsZero());
  EXPECT_GE(s.EndedAt.Point(), s.StartedAt.Point());
  // A done job carries no error code.
  EXPECT_TRUE(!s.ErrorCode);

  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].entry, "flash");
  // Both requests are compared as JSON dumps. The flash request carries the image path resolved
  // from library and slug, plus the job's digest, size, baud and backup folder.
  EXPECT_EQ(util::Dump(nlohmann::ordered_json(calls[0].request)),
            util::Dump(nlohmann::ordered_json(device::Request{.Port = "/dev/ttyACM0",
                                                              .Image = (library() / "vovud/snake/firmware.bin").string(),
                                                              .SHA256 = flashJob().SHA256,
                                                              .Size = flashJob().Size,
                                                              .Baud = 921600,
                                                              .BackupDir = flashJob().BackupDir})));
}

TEST_F(ManagerTest, RestoreRequestCarriesNoPort) {
  struct Case {
    flasher::RestoreRequest job;
    device::JobKind kind;
  };
  const Case cases[] = {
      {{.FirmwareDir = "/s/factory", .BackupDir = "/b", .FullBackup = true}, device::JobKind::Restore},
      {{.FirmwareDir = "/s/factory", .BackupDir = "/b", .Kind = device::JobKind::Backup}, device::JobKind::Backup},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeRunner>();
    flasher::Manager m(runner);
    Gate reached, release;
    // Each case uses its own gates, runner and manager, so no state leaks from one kind to the
    // other.
    runner->body = [&](const util::Context&, const device::Emit&, device::StopSignal*) {
      reached.Open();
      release.Wait();
      return util::Status{};
    };
    ASSERT_TRUE(m.StartRestore(c.job));
    reached.Wait();
    auto running = m.Snapshot();
    EXPECT_EQ(running.Kind, c.kind);
    // The body emits no stage, so Preparing is the stage the manager sets at start for restore and
    // backup jobs.
    EXPECT_EQ(running.Stage, device::Stage::Preparing);
    EXPECT_TRUE(running.Port.empty());
    release.Open();
    waitEnded(m);
    EXPECT_EQ(m.Snapshot().Stage, device::Stage::Done);
    auto calls = runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "restore");
    const auto& r = calls[0].request;
    EXPECT_EQ(r.Kind, c.kind);
    EXPECT_EQ(r.FirmwareDir, c.job.FirmwareDir);
    EXPECT_EQ(r.BackupDir, c.job.BackupDir);
    EXPECT_EQ(r.FullBackup, c.job.FullBackup);
    // Only fields that belong to flashing are checked empty; the restore's own folders are
    // compared above.
    EXPECT_TRUE(r.Port.empty() && r.Image.empty() && r.SHA256.empty() && r.Size == 0 && r.Baud == 0) << c.kind;
  }
}

TEST_F(ManagerTest, BusyWhileAJobRuns) {
  flasher::Manager m(runner_);
  holdIn(device::Stage::Waiting);
  ASSERT_TRUE(m.StartRestore({.BackupDir = "/b"}));
  reached_.Wait();
  // Captured so the refused starts below can be shown to leave the running document untouched.
  std::string before = doc(m.Snapshot());

  auto flash = m.Start(flashJob());
  ASSERT_FALSE(flash);
  EXPECT_TRUE(flash.error().Is(flasher::ErrBusy));
  // The refusal carries the busy sentinel with the message "busy".
  EXPECT_EQ(flash.error().Message(), "busy");
  auto restore = m.StartRestore({.Kind = device::JobKind::Backup});
  ASSERT_FALSE(restore);
  EXPECT_TRUE(restore.error().Is(flasher::ErrBusy));
  EXPECT_EQ(doc(m.Snapshot()), before);

  release_.Open();
  waitEnded(m);
  // An ended job needs no Reset before the next start, which replaces the document whole.
  runner_->body = [](const util::Context&, const device::Emit&, device::StopSignal*) { return util::Status{}; };
  ASSERT_TRUE(m.Start(flashJob()));
  waitEnded(m);
  auto s = m.Snapshot();
  EXPECT_EQ(s.Kind, device::JobKind::Flash);
  EXPECT_EQ(s.Stage, device::Stage::Done);
  // Two runner calls: the held restore and the flash started after it ended.
  EXPECT_EQ(runner_->Calls().size(), 2u);
}

TEST_F(ManagerTest, ConcurrentStartsStartOneJob) {
  flasher::Manager m(runner_);
  holdIn(device::Stage::Connecting);
  std::atomic<int> started = 0, busy = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, i] {
        // Odd-numbered threads call `Start` and even-numbered threads call `StartRestore`, so both
        // entry points race for the one job slot.
        auto st = i % 2 ? m.Start(flashJob()) : m.StartRestore({.Kind = device::JobKind::Backup});
        if (st) {
          started++;
        } else if (st.error().Is(flasher::ErrBusy)) {
          busy++;
        }
      });
    }
  }
  // All eight attempts are accounted for: one started and seven refused as busy, so no other error
  // occurred.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(busy, 7);
  release_.Open();
  waitEnded(m);
  EXPECT_EQ(runner_->Calls().size(), 1u);
}

TEST_F(ManagerTest, PreCheckFailsWithoutCallingTheRunner) {
  // Three extra firmware files fail the checks that follow the digest: one built with a different
  // chip field, one empty, and one of plain text bytes.
  firmwareOf("s3", testimage::Image{.segments = {16}, .chip = 9}.Build());
  firmwareOf("empty", {});
  firmwareOf("text", std::vector<unsigned char>(100, 'x'));

  struct Case {
    const char* name;
    std::function<void(flasher::Job&)> change;
    const char* code;
    std::string error;  // empty: only required to be non-empty
  };
  // Feeds the size mismatch text. For example, if the image is N bytes and the job claims N+1, the
  // message reads "expected N+1 bytes, got N".
  std::string size = std::to_string(image_.size());
  const Case cases[] = {
      {"wrong digest", [](flasher::Job& j) { j.SHA256 = std::string(64, '0'); }, "checksum",
       "firmware SHA-256 mismatch"},
      {"wrong size", [](flasher::Job& j) { j.Size += 1; }, "checksum",
       "firmware size mismatch: expected " + std::to_string(image_.size() + 1) + " bytes, got " + size},
      {"other chip", [&](flasher::Job& j) { j.Slug = "s3", j.SHA256 = "", j.Size = 0; },
       "image_chip", "firmware is not built for ESP32-C3 (Ovelio) (chip id 0x0009)"},
      {"empty file", [&](flasher::Job& j) { j.Slug = "empty", j.SHA256 = "", j.Size = 0; },
       "image", "firmware file is empty"},
      {"not an image", [&](flasher::Job& j) { j.Slug = "text", j.SHA256 = "", j.Size = 0; },
       "image", "not an ESP firmware image"},
      {"missing file", [&](flasher::Job& j) { j.Slug = "gone"; }, "image", ""},
  };
  flasher::Manager m(runner_);
  for (const auto& c : cases) {
    auto job = flashJob();
    c.change(job);
    // Start still succeeds: the pre-check runs inside the job, and its failure shows up in the
    // document, not in Start's status.
    ASSERT_TRUE(m.Start(job)) << c.name;
    waitEnded(m);
    auto s = m.Snapshot();
    EXPECT_EQ(s.Stage, device::Stage::Failed) << c.name;
    EXPECT_EQ(util::Name(s.ErrorCode), c.code) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(s.Error.empty()) << c.name;
    } else {
      EXPECT_EQ(s.Error, c.error) << c.name;
    }
    // A job failed by the pre-check has no logs and a percent of 0.
    EXPECT_TRUE(s.Logs.empty()) << c.name;
    EXPECT_EQ(s.Percent, 0) << c.name;
    EXPECT_FALSE(s.EndedAt.IsZero()) << c.name;
  }
  // Checked once after all cases: the runner was never called for any of them.
  EXPECT_TRUE(runner_->Calls().empty());
}

// What another account can put below a library folder it can write into: an image of its choice,
// with a record whose digest and size match it. The job opens the image once, below the library
// folder through no link and only when it and its folders are this account's; anything else fails
// it with "image" before the runner is called.
class PlantedImage : public ManagerTest {
 protected:
  // `plant` alters the fresh library before the job starts; `error` is the exact message expected.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;
  };

  std::filesystem::path firmware() const { return library() / "vovud/snake/firmware.bin"; }
  // Builds the expected text "open <path>: <reason>".
  std::string refused(const std::filesystem::path& at, const std::string& reason) const {
    return "open " + at.string() + ": " + reason;
  }
  // The expected text for a path owned by the account `kOtherAccount`, naming whether it is a file
  // or a folder.
  std::string belongs(const std::filesystem::path& at, const char* what) const {
    return refused(at, std::string("the ") + what + " belongs to another account (uid " +
                           std::to_string(testsupport::kOtherAccount) + ")");
  }

  // Each case rebuilds the library from scratch, so one case's plant cannot affect the next. One
  // manager serves all cases because each job has ended before the next start.
  void run(const std::vector<Case>& cases) {
    flasher::Manager m(runner_);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(library());
      firmwareOf("snake", image_);
      c.plant();
      ASSERT_TRUE(m.Start(flashJob()));
      waitEnded(m);
      auto s = m.Snapshot();
      EXPECT_EQ(s.Stage, device::Stage::Failed);
      EXPECT_EQ(util::Name(s.ErrorCode), "image");
      EXPECT_EQ(s.Error, c.error);
      // The runner is shared, so this checks that no case so far has reached it.
      EXPECT_TRUE(runner_->Calls().empty());
    }
  }
};

TEST_F(PlantedImage, BehindALinkBelowTheLibraryItIsNeverOpened) {
  namespace fs = std::filesystem;
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "vovud/snake");
  testimage::writeFile(outside / "vovud/snake/firmware.bin", image_);
  // The expected system error text for a link met on the way to the image.
  const std::string link = "Too many levels of symbolic links";
  run({
      {"at the file",
       [&] {
         fs::remove(firmware());
         fs::create_symlink(outside / "vovud/snake/firmware.bin", firmware());
       },
       refused(firmware(), link)},
      {"at the play's folder",
       [&] {
         fs::remove_all(library() / "vovud/snake");
         fs::create_directory_symlink(outside / "vovud/snake", library() / "vovud/snake");
       },
       refused(firmware(), link)},
      {"at vovud",
       [&] {
         fs::remove_all(library() / "vovud");
         fs::create_directory_symlink(outside / "vovud", library() / "vovud");
       },
       refused(firmware(), link)},
  });

  // The library folder itself may be a link: the user chose it.
  fs::remove_all(library());
  firmwareOf("snake", image_);
  fs::create_directory_symlink(library(), dir_ / "linked");
  auto job = flashJob();
  job.Library = (dir_ / "linked").string();
  flasher::Manager m(runner_);
  ASSERT_TRUE(m.Start(job));
  waitEnded(m);
  // The error is streamed so a failure shows why the job did not end done.
  EXPECT_EQ(m.Snapshot().Stage, device::Stage::Done) << m.Snapshot().Error;
  EXPECT_EQ(runner_->Calls().size(), 1u);
}

TEST_F(PlantedImage, OfAnotherAccountItIsNeverChecked) {
  // Handing files to another account needs privileges the test process may lack; without them the
  // test is skipped.
  if (!testsupport::CanHandFilesAway()) GTEST_SKIP() << "only root can make files of another account here";
  namespace fs = std::filesystem;
  auto handAway = [](const fs::path& p) { ASSERT_TRUE(testsupport::HandToAnotherAccount(p)) << p; };
  run({
      {"the file", [&] { handAway(firmware()); }, belongs(firmware(), "file")},
      {"the play's folder", [&] { handAway(library() / "vovud/snake"); },
       belongs(library() / "vovud/snake", "folder")},
      // A shared folder that another account seeded before the user chose it.
      {"vovud in a sticky folder open to all",
       [&] {
         // 01777 makes the library writable by all with the sticky bit, as the case's own comment
         // describes.
         fs::permissions(library(), fs::perms(01777));
         handAway(library() / "vovud");
       },
       belongs(library() / "vovud", "folder")},
      // A library folder left open to all: another account renames the user's vovud away and puts
      // its own in its place.
      {"vovud replaced in a folder open to all",
       [&] {
         // Without the sticky bit, any account can rename the user's folder. A new vovud is seeded
         // by `firmwareOf` and then handed away.
         fs::permissions(library(), fs::perms(0777));
         fs::rename(library() / "vovud", library() / "vovud-away");
         firmwareOf("snake", image_);
         handAway(library() / "vovud");
       },
       belongs(library() / "vovud", "folder")},
  });

  // The library folder itself may belong to anyone, as for the sync's writes.
  fs::remove_all(library());
  firmwareOf("snake", image_);
  // `lchown` changes the owner of the library folder itself. The job still ends done, so ownership
  // is checked only below it.
  ASSERT_EQ(::lchown(library().c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
  flasher::Manager m(runner_);
  ASSERT_TRUE(m.Start(flashJob()));
  waitEnded(m);
  EXPECT_EQ(m.Snapshot().Stage, device::Stage::Done) << m.Snapshot().Error;
  EXPECT_EQ(runner_->Calls().size(), 1u);
}

// A coded error keeps its code even when wrapped: the wrap adds the "step: " prefix to the text
// but leaves "connect" as the code. An uncoded error maps to "other".
TEST_F(ManagerTest, RunnerErrorsBecomeCodes) {
  struct Case {
    const char* name;
    util::Error err;
    const char* code;
    const char* text;
  };
  // A plain sentinel error with no code, used for the "other" row.
  static constexpr util::Sentinel errGone{"port gone"};
  const Case cases[] = {
      {"coded", util::coded(util::Code::Write, "Write failed: {}", "timeout"), "write", "Write failed: timeout"},
      {"coded and wrapped", util::Wrapf(util::coded(util::Code::Connect, "no answer"), "step"), "connect",
       "step: no answer"},
      {"plain", util::Error(errGone), "other", "port gone"},
  };
  flasher::Manager m(runner_);
  for (const auto& c : cases) {
    // Captures `c` by reference. That holds because each job ends inside this iteration, before
    // `c` changes.
    runner_->body = [&](const util::Context&, const device::Emit& emit, device::StopSignal*) -> util::Status {
      emit({.Type = device::EventType::Progress, .Percent = 42});
      return util::Fail(c.err);
    };
    ASSERT_TRUE(m.Start(flashJob()));
    waitEnded(m);
    auto s = m.Snapshot();
    EXPECT_EQ(s.Stage, device::Stage::Failed) << c.name;
    EXPECT_EQ(util::Name(s.ErrorCode), c.code) << c.name;
    EXPECT_EQ(s.Error, c.text) << c.name;
    EXPECT_EQ(s.Percent, 42) << c.name << ": a failure keeps the last percent";
  }
}

// An exception escaping the runner is caught by the manager. The job fails with code Other and a
// message prefixed "internal error: ".
TEST_F(ManagerTest, ThrowingRunnerFailsAsInternalError) {
  runner_->body = [](const util::Context&, const device::Emit&, device::StopSignal*) -> util::Status {
    throw std::runtime_error("boom");
  };
  flasher::Manager m(runner_);
  ASSERT_TRUE(m.StartRestore({}));
  waitEnded(m);
  auto s = m.Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Failed);
  EXPECT_EQ(s.ErrorCode, util::Code::Other);
  // The message continues after a newline, so only its prefix is checked.
  EXPECT_TRUE(s.Error.starts_with("internal error: boom\n")) << s.Error;
  // The manager stays usable.
  runner_->body = [](const util::Context&, const device::Emit&, device::StopSignal*) { return util::Status{}; };
  ASSERT_TRUE(m.Start(flashJob()));
  waitEnded(m);
  EXPECT_EQ(m.Snapshot().Stage, device::Stage::Done);
}

// While a Refusal is alive, starting the job thread fails. The start then returns a fault, the
// document records a failed job, and the slot is freed.
TEST_F(ManagerTest, ARefusedJobThreadFailsTheJob) {
  flasher::Manager m(runner_);
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "flash");
    util::Status st;
    {
      testthreads::Refusal refusal;
      st = restore ? m.StartRestore({}) : m.Start(flashJob());
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(util::ErrFault)) << st.error().Message();
    auto s = m.Snapshot();
    EXPECT_FALSE(s.Active);
    EXPECT_EQ(s.Stage, device::Stage::Failed);
    EXPECT_EQ(s.ErrorCode, util::Code::Other);
    // `rfind` from position 0 works as a prefix check.
    EXPECT_EQ(s.Error.rfind("start a thread: ", 0), 0u) << s.Error;
  }
  EXPECT_TRUE(runner_->Calls().empty());
  // Nothing is left busy.
  ASSERT_TRUE(m.Start(flashJob()));
  waitEnded(m);
  EXPECT_EQ(m.Snapshot().Stage, device::Stage::Done);
}

// The deadline is set when the job starts. Defaults are 10 minutes for flash and 30 for restore,
// and injected values replace them. That bounds the deadline between `before + want` and `after +
// want`.
TEST_F(ManagerTest, DeadlinesComeFromTheStart) {
  struct Case {
    const char* name;
    bool restore;
    flasher::Deadlines deadlines;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"flash", false, {}, 10min},
      {"restore", true, {}, 30min},
      {"injected flash", false, {.Flash = 3s}, 3s},
      {"injected restore", true, {.Restore = 7s}, 7s},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeRunner>();
    std::optional<util::Context> seen;
    // The context must not already be done when the runner starts.
    runner->body = [&](const util::Context& ctx, const device::Emit&, device::StopSignal*) {
      EXPECT_FALSE(ctx.Done()) << c.name;
      seen = ctx;
      return util::Status{};
    };
    flasher::Manager m(runner, c.deadlines);
    auto before = util::Context::Clock::now();
    ASSERT_TRUE(c.restore ? m.StartRestore({}) : m.Start(flashJob()));
    waitEnded(m);
    auto after = util::Context::Clock::now();
    auto calls = runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].deadline) << c.name;
    EXPECT_GE(*calls[0].deadline, before + c.want) << c.name;
    EXPECT_LE(*calls[0].deadline, after + c.want) << c.name;
  }
}

// A 20 ms flash deadline passes while the runner waits. The error text comes from the context and
// has no code, so it maps to Other.
TEST_F(ManagerTest, PassedDeadlineReachesTheJob) {
  runner_->body = [](const util::Context& ctx, const device::Emit&, device::StopSignal*) -> util::Status {
    ctx.WaitDone();
    return util::Fail(*ctx.Err());
  };
  flasher::Manager m(runner_, {.Flash = 20ms});
  ASSERT_TRUE(m.Start(flashJob()));
  waitEnded(m);
  auto s = m.Snapshot();
  EXPECT_EQ(s.ErrorCode, util::Code::Other);
  EXPECT_EQ(s.Error, "context deadline exceeded");
}

// Cancel is refused for any flash. A restore or backup accepts it until the job closes its stop
// signal. The rows with `closedByJob` set are refused, which shows the manager consults the signal
// rather than the stage alone.
TEST_F(ManagerTest, CancelAcceptedOnlyWhereTheJobCanStop) {
  using device::Stage;
  struct Case {
    bool flash;
    bool backup;
    Stage stage;
    bool closedByJob;  // a restore closes its stop signal before it writes, a backup before it reads
    bool accepted;
  };
  const Case cases[] = {
      {true, false, Stage::Connecting, false, false}, {true, false, Stage::Writing, false, false},
      {false, false, Stage::Preparing, false, true},  {false, false, Stage::Waiting, false, true},
      {false, false, Stage::Connecting, false, true}, {false, false, Stage::Checking, false, true},
      {false, false, Stage::Backup, false, true},     {false, false, Stage::Writing, true, false},
      {false, false, Stage::Verifying, true, false},  {false, false, Stage::CardID, true, false},
      {false, false, Stage::Resetting, true, false},  {false, true, Stage::Waiting, false, true},
      {false, true, Stage::Checking, false, true},    {false, true, Stage::Backup, true, false},
      {false, true, Stage::Verifying, true, false},   {false, true, Stage::Resetting, true, false},
  };
  for (const auto& c : cases) {
    std::string name = fmt::format("{} in {}", c.flash ? "flash" : c.backup ? "backup" : "restore", device::Name(c.stage));
    auto runner = std::make_shared<FakeRunner>();
    Gate reached, release;
    std::atomic<bool> stopSeen = false;
    runner->body = [&](const util::Context&, const device::Emit& emit, device::StopSignal* stop) -> util::Status {
      if (c.closedByJob) {
        // Closing a fresh stop signal is expected to succeed; after that, Cancel must return
        // false.
        EXPECT_TRUE(stop->Close()) << name;
      }
      emit(stage(c.stage));
      reached.Open();
      // A false return means a stop was requested while waiting.
      if (!release.Wait(flashertest::tokenOf(stop))) {
        stopSeen = true;
        return util::Fail(util::coded(util::Code::Cancelled, "Stopped before anything was written"));
      }
      return {};
    };
    flasher::Manager m(runner);
    ASSERT_TRUE(c.flash ? m.Start(flashJob()) : m.StartRestore({.Kind = c.backup ? device::JobKind::Backup
                                                                                  : device::JobKind::Restore}));
    reached.Wait();
    EXPECT_EQ(m.Cancel(), c.accepted) << name;
    if (c.accepted) {
      // A repeated Cancel on a job that can still stop returns true again rather than reporting a
      // duplicate.
      EXPECT_TRUE(m.Cancel()) << name << ": a second request is accepted again";
      waitEnded(m);
      EXPECT_TRUE(stopSeen) << name;
      auto s = m.Snapshot();
      EXPECT_EQ(s.Stage, Stage::Cancelled) << name;
      EXPECT_FALSE(s.Active || s.Cancelling) << name;
      // The runner returned a Cancelled coded error, but the cancelled document carries no error
      // code or text.
      EXPECT_TRUE(!s.ErrorCode && s.Error.empty()) << name;
      EXPECT_FALSE(s.EndedAt.IsZero()) << name;
    } else {
      // A refused cancel does not set Cancelling.
      EXPECT_FALSE(m.Snapshot().Cancelling) << name;
      release.Open();
      waitEnded(m);
      EXPECT_FALSE(stopSeen) << name;
      EXPECT_EQ(m.Snapshot().Stage, Stage::Done) << name;
    }
  }
}

TEST_F(ManagerTest, CancelWithoutAJobIsRefused) {
  flasher::Manager m(runner_);
  // Cancel is refused both before any job and after a job has ended.
  EXPECT_FALSE(m.Cancel());
  ASSERT_TRUE(m.StartRestore({}));
  waitEnded(m);
  EXPECT_FALSE(m.Cancel());
  EXPECT_FALSE(m.Snapshot().Cancelling);
}

// The Cancelled code is found through a wrap, so the job still ends Cancelled. The percent and
// logs gathered before the stop are kept.
TEST_F(ManagerTest, CancelledPathKeepsTheRest) {
  runner_->body = [this](const util::Context&, const device::Emit& emit, device::StopSignal* stop) -> util::Status {
    emit(stage(device::Stage::Backup));
    emit({.Type = device::EventType::Progress, .Percent = 55});
    emit({.Type = device::EventType::Log, .Message = "reading"});
    reached_.Open();
    // The wait's result is ignored; the body fails as cancelled either way, and Cancel releases
    // it.
    release_.Wait(flashertest::tokenOf(stop));
    return util::Fail(util::Wrapf(util::coded(util::Code::Cancelled, "Stopped before anything was written"), "step"));
  };
  flasher::Manager m(runner_);
  ASSERT_TRUE(m.StartRestore({}));
  reached_.Wait();
  ASSERT_TRUE(m.Cancel());
  EXPECT_TRUE(m.Snapshot().Cancelling);
  waitEnded(m);
  auto s = m.Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Cancelled);
  EXPECT_EQ(s.Percent, 55);
  EXPECT_EQ(s.Logs, std::vector<std::string>{"reading"});
  EXPECT_FALSE(s.Cancelling);
}

TEST_F(ManagerTest, LateCancelOfABackupLeavesItRunning) {
  // The backup no longer looks at the stop signal once it reads; it ends done.
  runner_->body = [this](const util::Context&, const device::Emit& emit, device::StopSignal*) -> util::Status {
    emit(stage(device::Stage::Backup));
    reached_.Open();
    release_.Wait();
    return {};
  };
  flasher::Manager m(runner_);
  ASSERT_TRUE(m.StartRestore({.Kind = device::JobKind::Backup}));
  reached_.Wait();
  // Cancel is accepted because the body never closes the stop signal. It only ignores the stop, so
  // the job ends done while Cancelling stays true.
  ASSERT_TRUE(m.Cancel());
  release_.Open();
  waitEnded(m);
  auto s = m.Snapshot();
  EXPECT_EQ(s.Stage, device::Stage::Done);
  EXPECT_TRUE(s.Cancelling);
}

TEST_F(ManagerTest, EachRestoreGetsAFreshStopSignal) {
  std::vector<bool> stopAtStart;
  runner_->body = [&](const util::Context&, const device::Emit&, device::StopSignal* stop) -> util::Status {
    // Records whether a stop was already requested when each job began. Both entries are false, so
    // the first job's stop does not carry over.
    stopAtStart.push_back(stop->Requested());
    reached_.Open();
    release_.Wait(flashertest::tokenOf(stop));
    return util::Fail(util::coded(util::Code::Cancelled, "Stopped before anything was written"));
  };
  flasher::Manager m(runner_);
  ASSERT_TRUE(m.StartRestore({}));
  reached_.Wait();
  ASSERT_TRUE(m.Cancel());
  waitEnded(m);
  runner_->body = [&](const util::Context&, const device::Emit&, device::StopSignal* stop) -> util::Status {
    stopAtStart.push_back(stop->Requested());
    return {};
  };
  ASSERT_TRUE(m.StartRestore({}));
  waitEnded(m);
  EXPECT_EQ(stopAtStart, (std::vector<bool>{false, false}));
  EXPECT_EQ(m.Snapshot().Stage, device::Stage::Done);
  EXPECT_FALSE(m.Snapshot().Cancelling);
}

TEST_F(ManagerTest, ResetOnlyWhenIdle) {
  flasher::Manager m(runner_);
  runner_->body = [this](const util::Context&, const device::Emit& emit, device::StopSignal*) -> util::Status {
    emit({.Type = device::EventType::Log, .Message = "hello"});
    emit({.Type = device::EventType::Identified, .Chip = "ESP32-C3", .MAC = "aa", .Flash = "8MB"});
    reached_.Open();
    release_.Wait();
    return util::Fail(util::coded(util::Code::Write, "Write failed: x"));
  };
  ASSERT_TRUE(m.Start(flashJob()));
  reached_.Wait();
  std::string running = doc(m.Snapshot());
  // Reset while a job runs leaves the document unchanged.
  m.Reset();
  EXPECT_EQ(doc(m.Snapshot()), running);
  release_.Open();
  waitEnded(m);
  EXPECT_EQ(m.Snapshot().Stage, device::Stage::Failed);
  // After the job ends, Reset returns the document to the idle one a new manager shows.
  m.Reset();
  EXPECT_EQ(doc(m.Snapshot()),
            R"({"active":false,"stage":"idle","percent":0,"logs":null,)"
            R"("startedAt":"0001-01-01T00:00:00Z","endedAt":"0001-01-01T00:00:00Z"})");
}

TEST_F(ManagerTest, DestructionStopsAndJoinsTheJob) {
  std::optional<util::Error> ended;
  {
    flasher::Manager m(runner_);
    // The body waits for the context to end. Destroying the manager cancels that context and
    // requests a stop, and `ended` being set after the block shows the destructor waited for the
    // job.
    runner_->body = [&](const util::Context& ctx, const device::Emit&, device::StopSignal* stop) -> util::Status {
      reached_.Open();
      ctx.WaitDone();
      ended = ctx.Err();
      EXPECT_TRUE(stop->Requested());
      return {};
    };
    ASSERT_TRUE(m.StartRestore({}));
    reached_.Wait();
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Is(util::ErrCanceled));
}

}  // namespace
