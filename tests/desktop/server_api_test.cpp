// Every API endpoint over real HTTP: success bodies and refusal codes.
#include <stdexcept>
#include <string>
#include <vector>

#include "refuse_threads.h"

#include "server_rig.h"
#include "settings/settings.h"
#include "util/coded_error.h"
#include "util/path.h"
#include "support/poll.h"

namespace desktoptest {
namespace {

using flashertest::Gate;

// A job of the given kind held running until the gate opens.
class ServerAPI : public ServerRig {
 protected:
  // Opening the gate releases any job that holdJobs is still holding, so the rig's teardown does
  // not wait on a job blocked forever.
  void TearDown() override {
    gate->Open();
    ServerRig::TearDown();
  }

  // Replaces the runner body so that each job started afterwards reports Waiting and then blocks
  // on a fresh gate. A stop signal makes Wait return false, and the job then fails with a
  // Cancelled code.
  void holdJobs() {
    gate = std::make_shared<Gate>();
    // The lambda holds its own copy of the shared pointer. Replacing the gate member later neither
    // frees nor releases a job already waiting on the old gate.
    runner->body = [gate = gate](const util::Context&, const device::Emit& emit, device::StopSignal* stop) -> util::Status {
      emit(flashertest::stage(device::Stage::Waiting));
      if (!gate->Wait(flashertest::tokenOf(stop))) return util::Fail(util::coded(util::Code::Cancelled, "cancelled"));
      return {};
    };
  }

  // Writes a one-segment image at jobs/vovud/p1/firmware.bin, under the Library path passed to
  // Start, and starts a flash of play p1 held at the gate.
  void startFlashJob() {
    holdJobs();
    fs::path image = scratch / "jobs/vovud/p1/firmware.bin";
    fs::create_directories(image.parent_path());
    testimage::writeFile(image, testimage::Image{.segments = {32}}.Build());
    ASSERT_TRUE(
        flash->Start({.Slug = "p1", .Port = "/dev/ttyACM0", .Library = (scratch / "jobs").string()}).has_value());
    // Returning only once the job reports Waiting means the following refusals meet a job that is
    // surely running, not one still starting.
    ASSERT_TRUE(testsupport::WaitFor([&] { return flash->Snapshot().Stage == device::Stage::Waiting; }));
  }

  void startRestoreJob() {
    holdJobs();
    // The same held job, started as a restore that backs up into scratch/b.
    ASSERT_TRUE(flash->StartRestore({.BackupDir = (scratch / "b").string()}).has_value());
    ASSERT_TRUE(testsupport::WaitFor([&] { return flash->Snapshot().Stage == device::Stage::Waiting; }));
  }

  // POSTs and expects the exact status and body.
  void expectPost(const std::string& path, const std::string& body, int status, const std::string& answer) {
    // Every JSON answer, success or refusal, is also checked for UTF-8 JSON type and for no-store
    // caching.
    SCOPED_TRACE(path + " " + body);
    auto r = post(path, body);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, status);
    // The server ends each body with a newline, so callers pass the answer without one.
    EXPECT_EQ(r->body, answer + "\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
  void expectOK(const std::string& path, const std::string& body = "") { expectPost(path, body, 200, "{\"ok\":true}"); }
  void expectRefused(const std::string& path, const std::string& body, const std::string& code,
                     const std::string& message) {
    // ordered_json keeps "code" before "error", so the exact string comparison holds.
    expectPost(path, body, 400, nlohmann::ordered_json{{"code", code}, {"error", message}}.dump());
  }

  std::string defaultBackups() const { return settings::DefaultBackupDir(); }

  // Initialised here so that TearDown can open it even in tests that never call holdJobs.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(ServerAPI, ReadyListsTheReadySetAndItsVersion) {
  auto r = get("/api/ready");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // version counts changes to the ready set. It starts at 0, and ResetReady raises it to 1 even
  // though the list stays empty.
  EXPECT_EQ(r->body, "{\"slugs\":[],\"version\":0}\n");
  sync->ResetReady();
  EXPECT_EQ(get("/api/ready")->body, "{\"slugs\":[],\"version\":1}\n");
}

TEST_F(ServerAPI, PortsListTheUSBPortsRecommendedFirst) {
  // With no ports listed the answer is an empty JSON array, not an error.
  EXPECT_EQ(get("/api/ports")->body, "[]\n");
  {
    // The rig's enumerator reads listing from the server thread, so it is replaced under listMu.
    std::lock_guard lock(listMu);
    listing = std::vector<device::Candidate>{
        {.Device = "/dev/ttyUSB0",
         .Description = "CP2102 <bridge>",
         .VID = 0x10C4,
         .PID = 0xEA60,
         .SerialNumber = "0001"},
        {.Device = "/dev/ttyS0", .Description = "no ids", .VID = 0, .PID = 0},
        {.Device = "/dev/ttyACM0", .Description = "", .VID = 0x303A, .PID = 0x1001, .SerialNumber = "AA:BB"},
    };
  }
  auto r = get("/api/ports");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The recommended ACM port comes first, and ttyS0, with VID and PID 0, is left out. IDs are
  // written in decimal (0x303A is 12346, 0xEA60 is 60000). The label is the description, or the
  // path when that is empty, with "<" and ">" escaped.
  EXPECT_EQ(r->body,
            "[{\"path\":\"/dev/ttyACM0\",\"vid\":12346,\"pid\":4097,\"serial\":\"AA:BB\",\"label\":\"/dev/ttyACM0\","
            "\"recommended\":true},{\"path\":\"/dev/ttyUSB0\",\"vid\":4292,\"pid\":60000,\"serial\":\"0001\","
            "\"label\":\"CP2102 \\u003cbridge\\u003e\",\"recommended\":false}]\n");
  {
    std::lock_guard lock(listMu);
    listing = util::Fail(util::Error::New("enumeration failed"));
  }
  auto failed = get("/api/ports");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 400);
  // A failed enumeration answers 400 with code "worker", and its error is prefixed with "listing
  // serial ports failed: ".
  EXPECT_EQ(failed->body, "{\"code\":\"worker\",\"error\":\"listing serial ports failed: enumeration failed\"}\n");
}

TEST_F(ServerAPI, SettingsStoresTheLanguage) {
  expectOK("/api/settings", "{\"language\":\"zh\"}");
  EXPECT_EQ(store->Get().Language, "zh");
  for (const char* body : {"{\"language\":\"EN\"}", "{\"language\":\"\"}", "{}", ""}) {
    expectRefused("/api/settings", body, "other", "invalid language");
  }
  EXPECT_EQ(store->Get().Language, "zh");
  expectOK("/api/settings", "{\"language\":\"auto\"}");
  EXPECT_EQ(store->Get().Language, "auto");
}

TEST_F(ServerAPI, TheFolderPickersNeedTheNativeHook) {
  expectRefused("/api/library/choose", "", "no_picker", "native folder picker unavailable");
  expectRefused("/api/backup/choose", "", "no_picker", "native folder picker unavailable");

  std::vector<std::pair<std::string, std::string>> asked;
  util::Result<std::string> answer = std::string("/picked/library");
  // Rebuilds the server with a picker hook. asked records each title and starting folder it is
  // given, and answer is what it returns.
  remake({.ChooseDir = [&](const std::string& title, const std::string& start) -> util::Result<std::string> {
    asked.emplace_back(title, start);
    return answer;
  }});
  setLibraryDir("/current/library");
  expectPost("/api/library/choose", "", 200, "{\"dir\":\"/picked/library\"}");
  EXPECT_EQ(store->Get().LibraryDir, "/current/library") << "choosing stores nothing";
  answer = std::string("");
  // An empty choice is passed back as "" with 200, not refused.
  expectPost("/api/library/choose", "", 200, "{\"dir\":\"\"}");
  answer = util::Fail(util::Error::New("the picker failed"));
  expectRefused("/api/library/choose", "", "other", "the picker failed");

  // The backup picker stores what was chosen, through the backup folder's rules.
  answer = std::string("");
  // On the backup side an empty choice stores "", the setting for the default folder.
  expectOK("/api/backup/choose");
  EXPECT_EQ(store->Get().BackupDir, "");
  answer = std::string("/picked/backups/");
  // The trailing slash is dropped before storing.
  expectOK("/api/backup/choose");
  EXPECT_EQ(store->Get().BackupDir, "/picked/backups");
  answer = std::string(defaultBackups());
  // Choosing the default folder itself stores "", so the setting keeps following the default
  // rather than pinning today's path.
  expectOK("/api/backup/choose");
  EXPECT_EQ(store->Get().BackupDir, "");
  answer = std::string("relative");
  expectRefused("/api/backup/choose", "", "path", "choose an absolute folder path");
  answer = util::Fail(util::Error::New("no window"));
  expectRefused("/api/backup/choose", "", "other", "no window");

  // Eight calls reached the picker: three for the library and five for backups, including the two
  // that were refused afterwards.
  ASSERT_EQ(asked.size(), 8u);
  EXPECT_EQ(asked[0],
            std::make_pair(std::string("选择玩法存储目录 / Choose library folder"), std::string("/current/library")));
  // The fourth call is the first backup pick. With nothing stored, the picker starts at the
  // default folder.
  EXPECT_EQ(asked[3], std::make_pair(std::string("选择备份目录 / Choose backup folder"), defaultBackups()));
  // The fifth call stored /picked/backups, so the sixth starts there.
  EXPECT_EQ(asked[5].second, "/picked/backups");
}

TEST_F(ServerAPI, BackupSetCleansAndFollowsTheDefault) {
  struct Case {
    std::string dir;
    std::string stored;  // "!" : refused with "path"
  } cases[] = {
      {"relative/dir", "!"},
      {"", "!"},
      {"   ", "!"},
      {"~/backups", "!"},
      {" /a//b/./c/ ", "/a/b/c"},
      {"\u3000/a/b\u00a0\t", "/a/b"},
      {"/a/../b", "/b"},
      {defaultBackups(), ""},
      {defaultBackups() + "/", ""},
      {defaultBackups() + "/../" + fs::path(defaultBackups()).filename().string(), ""},
      {"/", "/"},
  };
  // The cases show that whitespace is trimmed at both ends, including ideographic and no-break
  // spaces and tabs, and that doubled slashes, "." and ".." are resolved. "~" is refused, not
  // expanded, and any spelling that resolves to the default stores "".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // A previous value, so "" is seen to be stored.
    ASSERT_TRUE(store->Update([](settings::Settings& s) { s.BackupDir = "/before"; }).Status.has_value());
    std::string body = nlohmann::json{{"dir", c.dir}}.dump();
    if (c.stored == "!") {
      expectRefused("/api/backup/set", body, "path", "choose an absolute folder path");
      EXPECT_EQ(store->Get().BackupDir, "/before");
    } else {
      expectOK("/api/backup/set", body);
      EXPECT_EQ(store->Get().BackupDir, c.stored);
    }
  }
  EXPECT_FALSE(fs::exists("/a/b/c")) << "the folder is not created";

  // No folder is named by a text with a NUL in it: the file system would see only the part before.
  ASSERT_TRUE(store->Update([](settings::Settings& s) { s.BackupDir = "/before"; }).Status.has_value());
  const std::string cut = (scratch / "cut").string();
  // The refusal prints the NUL as \x00 inside the quoted path, so the message carries the whole
  // text without an actual NUL.
  expectRefused("/api/backup/set", nlohmann::json{{"dir", cut + std::string("\0/evil", 6)}}.dump(), "path",
                "mkdir \"" + cut + "\\x00/evil\": Invalid argument");
  EXPECT_EQ(store->Get().BackupDir, "/before");

  startRestoreJob();
  // While any device job runs, the backup folder cannot change, and the refusal code is "busy".
  expectRefused("/api/backup/set", "{\"dir\":\"/x\"}", "busy", "a device job is running");
}

TEST_F(ServerAPI, RestoreStartUnpacksTheFactorySetAndAsksForAFullBackupUnlessToldNot) {
  // Without a state folder there is nowhere to unpack the factory set, so the start is refused
  // with "firmware" and the runner is never called.
  expectRefused("/api/restore/start", "{}", "firmware", "no folder for the factory firmware");
  EXPECT_TRUE(runner->Calls().empty());

  // Rebuilds the server with a state folder to unpack into.
  remake({}, stateDir());
  struct Case {
    std::string body;
    // fullBackup is on unless the body sets it to false. An empty body, {} and null all count as
    // true.
    bool fullBackup;
  } cases[] = {{"", true},
               {"{}", true},
               {"{\"fullBackup\":null}", true},
               {"{\"fullBackup\":false}", false},
               {"{\"fullBackup\":true}", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    size_t before = runner->Calls().size();
    expectOK("/api/restore/start", c.body);
    // Each case waits for its job to end, or the next start would be refused as busy.
    flashertest::waitEnded(*flash);
    auto calls = runner->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    const device::Request& r = calls.back().request;
    EXPECT_EQ(calls.back().entry, "restore");
    EXPECT_EQ(r.Kind, device::JobKind::Restore);
    EXPECT_EQ(r.Port, "");
    EXPECT_EQ(r.FullBackup, c.fullBackup);
    EXPECT_EQ(r.FirmwareDir, stateDir() + "/factory-firmware/Ovelio-Factory-Default-v1.1.2");
    // No folder is stored, so the request uses the default, which the start has created.
    EXPECT_EQ(r.BackupDir, defaultBackups());
    EXPECT_TRUE(fs::is_regular_file(r.FirmwareDir + "/imgava.bin"));
    EXPECT_TRUE(fs::is_directory(r.BackupDir));
    EXPECT_EQ(flash->Snapshot().Kind, device::JobKind::Restore);
  }

  // A backup folder that cannot be made: the set is unpacked all the same, no job starts.
  put(scratch / "file", "x");
  ASSERT_TRUE(
      store->Update([&](settings::Settings& s) { s.BackupDir = (scratch / "file/sub").string(); }).Status.has_value());
  fs::remove_all(stateDir() + "/factory-firmware");
  auto r = post("/api/restore/start", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["code"], "backup_dir");
  EXPECT_NE(j["error"].get<std::string>().find((scratch / "file").string()), std::string::npos) << j["error"];
  EXPECT_TRUE(fs::is_directory(stateDir() + "/factory-firmware/Ovelio-Factory-Default-v1.1.2"));
  // Restores the default so the later steps do not meet the backup_dir error.
  ASSERT_TRUE(store->Update([&](settings::Settings& s) { s.BackupDir = ""; }).Status.has_value());

  // A state folder where the set cannot be unpacked.
  remake({}, (scratch / "file").string());
  auto bad = post("/api/restore/start", "{}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(nlohmann::json::parse(bad->body)["code"], "firmware");
  remake({}, stateDir());

  // With a flash job held, both restore and backup starts are refused with "busy" as code and
  // message.
  startFlashJob();
  expectRefused("/api/restore/start", "{}", "busy", "busy");
  expectRefused("/api/firmware-backup/start", "{}", "busy", "busy");
}

TEST_F(ServerAPI, FirmwareBackupStartsABackupIntoTheBackupFolder) {
  std::string backups = (scratch / "my backups/2026").string();
  ASSERT_TRUE(store->Update([&](settings::Settings& s) { s.BackupDir = backups; }).Status.has_value());
  expectOK("/api/firmware-backup/start");
  flashertest::waitEnded(*flash);
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // A backup goes through the same "restore" entry, but with Kind Backup, no firmware folder and
  // FullBackup off.
  EXPECT_EQ(calls[0].entry, "restore");
  EXPECT_EQ(calls[0].request.Kind, device::JobKind::Backup);
  EXPECT_EQ(calls[0].request.FirmwareDir, "");
  EXPECT_FALSE(calls[0].request.FullBackup);
  EXPECT_EQ(calls[0].request.BackupDir, backups);
  // The stored folder, which contains a space, is created when the backup starts.
  EXPECT_TRUE(fs::is_directory(backups));
  EXPECT_EQ(flash->Snapshot().Kind, device::JobKind::Backup);

  put(scratch / "file", "x");
  ASSERT_TRUE(
      store->Update([&](settings::Settings& s) { s.BackupDir = (scratch / "file/b").string(); }).Status.has_value());
  auto r = post("/api/firmware-backup/start");
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r->body)["code"], "backup_dir");
  // The refusal comes before any job starts, so the runner count stays at 1.
  EXPECT_EQ(runner->Calls().size(), 1u);
}

TEST_F(ServerAPI, RestoreCancelOnlyStopsARestoreThatHasNotBegunWriting) {
  // Cancelling with nothing running, or while a flash job runs, is refused with the restore's
  // message.
  expectRefused("/api/restore/cancel", "", "not_cancellable", "the restore can no longer be stopped");
  startFlashJob();
  expectRefused("/api/restore/cancel", "", "not_cancellable", "the restore can no longer be stopped");
  // Releases the flash job so the restore below is not refused as busy.
  gate->Open();
  flashertest::waitEnded(*flash);

  startRestoreJob();
  // A restore still held at Waiting can be stopped. The stop signal makes the gate's Wait return
  // false, and the job ends Cancelled.
  expectOK("/api/restore/cancel");
  flashertest::waitEnded(*flash);
  EXPECT_EQ(flash->Snapshot().Stage, device::Stage::Cancelled);
}

// Past its point of no return (a restore writing, a backup reading) the refusal names the job.
TEST_F(ServerAPI, RestoreCancelRefusalNamesTheJobThatRunsOn) {
  const std::pair<device::JobKind, std::string> cases[] = {
      {device::JobKind::Restore, "the restore can no longer be stopped"},
      {device::JobKind::Backup, "the backup can no longer be stopped"},
  };
  for (const auto& [kind, message] : cases) {
    SCOPED_TRACE(device::Name(kind));
    gate = std::make_shared<Gate>();
    // The runner closes its stop signal before reporting Writing or Backup, so the cancel arrives
    // after that point. Its Wait takes no token, so only gate->Open can end it, with Done.
    runner->body = [gate = gate, kind](const util::Context&, const device::Emit& emit, device::StopSignal* stop) {
      EXPECT_TRUE(stop->Close());
      emit(flashertest::stage(kind == device::JobKind::Backup ? device::Stage::Backup : device::Stage::Writing));
      gate->Wait();
      return util::Status{};
    };
    ASSERT_TRUE(flash->StartRestore({.BackupDir = (scratch / "b").string(), .Kind = kind}).has_value());
    // Either stage is accepted, because the kind decides which one is reported.
    ASSERT_TRUE(testsupport::WaitFor([&] {
      auto st = flash->Snapshot().Stage;
      return st == device::Stage::Backup || st == device::Stage::Writing;
    }));
    expectRefused("/api/restore/cancel", "", "not_cancellable", message);
    gate->Open();
    flashertest::waitEnded(*flash);
    EXPECT_EQ(flash->Snapshot().Stage, device::Stage::Done);
  }
}

TEST_F(ServerAPI, FlashResetReturnsAnEndedJobToIdle) {
  startRestoreJob();
  // A reset while a job runs still answers ok but changes nothing.
  expectOK("/api/flash/reset");
  EXPECT_TRUE(flash->Active()) << "a running job is left alone";
  gate->Open();
  flashertest::waitEnded(*flash);
  EXPECT_EQ(flash->Snapshot().Stage, device::Stage::Done);
  // Once the job has ended Done, a reset brings the stage back to Idle.
  expectOK("/api/flash/reset");
  EXPECT_EQ(flash->Snapshot().Stage, device::Stage::Idle);
}

// A handler that throws, or a manager whose thread the system refuses: "other", the request's
// usual failure, never a broken connection or a bare 500.
TEST_F(ServerAPI, FaultsAnswerOther) {
  // Checks for a 400 with code "other" whose error starts with head. rfind from position 0 returns
  // 0 only for a prefix match.
  auto expectOther = [](const httplib::Result& r, const std::string& head) {
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    auto doc = nlohmann::json::parse(r->body);
    EXPECT_EQ(doc["code"], "other");
    EXPECT_EQ(doc["error"].get<std::string>().rfind(head, 0), 0u) << r->body;
  };
  // One connection throughout: the listener needs no new thread while threads are refused.
  client->set_keep_alive(true);
  // Both hooks throw. An exception in a handler is answered as "internal error: " followed by its
  // message and a newline.
  remake({
      .ChooseDir = [](const std::string&, const std::string&) -> util::Result<std::string> {
        throw std::runtime_error("picker broke");
      },
      .DriverStatus = []() -> std::string { throw std::runtime_error("driver query broke"); },
  });
  // The state answer queries DriverStatus, so its throw fails the whole request.
  expectOther(get("/api/state"), "internal error: driver query broke\n");
  expectOther(post("/api/library/choose"), "internal error: picker broke\n");

  // A library with an index, so that an update check would start.
  useLibrary(TestIndex({TestPlay(1, "p1")}));
  {
    // Thread creation fails while the Refusal is in scope. Sync start and update check each need a
    // thread, so both answer "start a thread: ".
    testthreads::Refusal refusal;
    expectOther(post("/api/sync/start", "{}"), "start a thread: ");
    expectOther(post("/api/update/check", "{}"), "start a thread: ");
  }
  // The failed thread start leaves no sync marked as running.
  EXPECT_FALSE(sync->Running());
}

TEST_F(ServerAPI, SyncCancelWithNothingRunningIsFine) { expectOK("/api/sync/cancel"); }

TEST_F(ServerAPI, DriverInstallNeedsItsHook) {
  // Without a hook the request is refused with code "driver" and a fixed message. With a hook, its
  // error becomes the message and success answers ok.
  expectRefused("/api/driver/install", "", "driver", "this edition does not install drivers");
  util::Status outcome = util::Fail(util::Error::New("installer refused"));
  remake({.InstallDriver = [&] { return outcome; }});
  expectRefused("/api/driver/install", "", "driver", "installer refused");
  outcome = {};
  expectOK("/api/driver/install");
}

TEST_F(ServerAPI, RevealShowsTheFolderOfItsTarget) {
  expectRefused("/api/reveal", "{\"target\":\"library\"}", "other", "not available");
  std::vector<std::string> shown;
  util::Status outcome;
  remake({.Reveal = [&](const std::string& path) {
    shown.push_back(path);
    return outcome;
  }});

  // With a hook but no library folder, the library and play targets are refused. The
  // restore-session target needs a finished restore that reported its session.
  expectRefused("/api/reveal", "{\"target\":\"library\"}", "other", "no library");
  expectRefused("/api/reveal", "{\"target\":\"play\",\"slug\":\"p1\"}", "other", "no library");
  expectRefused("/api/reveal", "{\"target\":\"restore-session\"}", "other", "no restore backup yet");

  expectOK("/api/reveal", "{\"target\":\"backup\"}");
  // The backup target creates the default folder before showing it.
  EXPECT_TRUE(fs::is_directory(defaultBackups()));

  const std::string lib = (scratch / "lib/root").string();
  setLibraryDir(lib);
  fs::create_directories(lib + "/vovud/p1");
  expectOK("/api/reveal", "{\"target\":\"library\"}");
  // An unknown target shows the library folder, like "library".
  expectOK("/api/reveal", "{\"target\":\"anything\"}");
  expectOK("/api/reveal", "{\"target\":\"play\",\"slug\":\"p1\"}");
  // A slug with path parts, or no slug at all, is refused as "invalid play".
  expectRefused("/api/reveal", "{\"target\":\"play\",\"slug\":\"../x\"}", "other", "invalid play");
  expectRefused("/api/reveal", "{\"target\":\"play\"}", "other", "invalid play");
  // The file manager would open a file, a script or a launcher as it is: only a play's own folder
  // is shown, never through a link.
  put(lib + "/vovud/run.sh", "#!/bin/sh\n");
  put(lib + "/vovud/evil.desktop", "[Desktop Entry]\n");
  fs::create_directory_symlink(scratch / "lib", lib + "/vovud/linked");
  // A script, a launcher file, a link to a folder and a missing name are each refused. Only a real
  // directory under vovud is shown.
  for (const char* slug : {"run.sh", "evil.desktop", "linked", "missing"}) {
    SCOPED_TRACE(slug);
    expectRefused("/api/reveal", nlohmann::json{{"target", "play"}, {"slug", slug}}.dump(), "not_found",
                  "no folder for this play");
  }

  // The runner completes at once and reports its session folder, which the restore-session target
  // then shows.
  runner->body = [](const util::Context&, const device::Emit& emit, device::StopSignal*) -> util::Status {
    emit({.Type = device::EventType::Complete, .Session = "/backups/20260314-090000"});
    return {};
  };
  ASSERT_TRUE(flash->StartRestore({.BackupDir = "/backups"}).has_value());
  flashertest::waitEnded(*flash);
  expectOK("/api/reveal", "{\"target\":\"restore-session\"}");

  // The hook's error becomes the message, and the call is still recorded in shown.
  outcome = util::Fail(util::Error::New("start xdg-open: no such file"));
  expectRefused("/api/reveal", "{\"target\":\"library\"}", "other", "start xdg-open: no such file");

  // One entry per successful reveal above, in order, plus the failing library call at the end.
  std::vector<std::string> want = {defaultBackups(), lib, lib, lib + "/vovud/p1", "/backups/20260314-090000", lib};
  EXPECT_EQ(shown, want);

  // A backup folder that cannot be made is the answer, and nothing is shown.
  put(scratch / "file", "x");
  ASSERT_TRUE(
      store->Update([&](settings::Settings& s) { s.BackupDir = (scratch / "file/b").string(); }).Status.has_value());
  // With an unusable backup folder the answer is 400, and the hook is never called, so shown gains
  // nothing.
  auto r = post("/api/reveal", "{\"target\":\"backup\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(shown.size(), want.size());
}

TEST_F(ServerAPI, OpenWebOpensThePlayPageOnTheCommunitySite) {
  expectRefused("/api/open-web", "{\"slug\":\"p1\"}", "other", "not available");
  std::vector<std::string> opened;
  util::Status outcome;
  remake({.OpenURL = [&](const std::string& url) {
    opened.push_back(url);
    return outcome;
  }});
  // With no library index loaded, the play cannot be looked up.
  expectRefused("/api/open-web", "{\"slug\":\"p1\"}", "other", "file does not exist");
  useLibrary(TestIndex({TestPlay(1234, "p1"), TestPlay(77, "gone", false, true)}));
  expectOK("/api/open-web", "{\"slug\":\"p1\"}");
  expectOK("/api/open-web", "{\"slug\":\"gone\"}");
  // Slugs are matched exactly, and "P1" is refused as invalid rather than as not found.
  expectRefused("/api/open-web", "{\"slug\":\"P1\"}", "other", "invalid play");
  expectRefused("/api/open-web", "{\"slug\":\"p2\"}", "other", "play not found");
  outcome = util::Fail(util::Error::New("no browser"));
  expectRefused("/api/open-web", "{\"slug\":\"p1\"}", "other", "no browser");
  const std::string origin = site->Origin();
  // The URL is the site origin plus /vovud/<id>/, using the play's number, not its slug. The third
  // entry comes from the call that failed.
  EXPECT_EQ(opened,
            (std::vector<std::string>{origin + "/vovud/1234/", origin + "/vovud/77/", origin + "/vovud/1234/"}));
}

}  // namespace
}  // namespace desktoptest
