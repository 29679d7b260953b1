// The endpoints that hand work to the sync manager or start a flash from the library.
#include <string>

#include "firmware/sha256.h"
#include "held_jobs.h"
#include "server_rig.h"
#include "syncer/meta.h"
#include "util/format.h"
#include "support/poll.h"

namespace desktoptest {
namespace {

class ServerJobs : public ServerRig {
 protected:
  // A play whose firmware is in the library with its recorded digest and size.
  std::string downloaded(const fs::path& lib, const std::string& slug) {
    testimage::Bytes image = testimage::Image{.segments = {48, 16}}.Build();
    fs::create_directories(lib / "vovud" / slug);
    testimage::writeFile(lib / "vovud" / slug / "firmware.bin", image);
    std::string digest = firmware::Sha256Hex(image);
    syncer::metaFile meta;
    meta.Local.SHA256 = digest;
    meta.Local.FirmwareSize = static_cast<int64_t>(image.size());
    put(lib / "vovud" / slug / "meta.json", syncer::encodeMeta(meta));
    return digest;
  }

  nlohmann::json postJSON(const std::string& path, const std::string& body) {
    auto r = post(path, body);
    EXPECT_TRUE(r);
    if (!r) return {};
    return nlohmann::json::parse(r->body);
  }
};

TEST_F(ServerJobs, FlashStartChecksThePlayItsFirmwareAndThePort) {
  EXPECT_EQ(postJSON("/api/flash/start", R"({"slug":"p1","port":"/dev/ttyACM0"})"),
            nlohmann::json({{"code", "not_found"}, {"error", "file does not exist"}}));
  fs::path lib = useLibrary(TestIndex({TestPlay(1, "p1"), TestPlay(2, "p2"), TestPlay(3, "old", false, true)}));
  EXPECT_EQ(postJSON("/api/flash/start", R"({"slug":"../p1","port":"/dev/ttyACM0"})"),
            nlohmann::json({{"code", "not_found"}, {"error", "invalid play"}}));
  EXPECT_EQ(postJSON("/api/flash/start", R"({"slug":"p9","port":"/dev/ttyACM0"})"),
            nlohmann::json({{"code", "not_found"}, {"error", "play not found"}}));
  EXPECT_EQ(postJSON("/api/flash/start", R"({"slug":"p2","port":"/dev/ttyACM0"})"),
            nlohmann::json({{"code", "not_ready"}, {"error", "firmware not downloaded"}}));
  std::string digest = downloaded(lib, "p1");
  EXPECT_EQ(postJSON("/api/flash/start", R"({"slug":"p1"})"),
            nlohmann::json({{"code", "port"}, {"error", "choose a serial port"}}));

  // A file whose size no longer matches the record is not the downloaded firmware.
  downloaded(lib, "old");
  fs::resize_file(lib / "vovud/old/firmware.bin", 10);
  EXPECT_EQ(postJSON("/api/flash/start", R"({"slug":"old","port":"/dev/ttyACM0"})"),
            nlohmann::json({{"code", "not_ready"}, {"error", "firmware not downloaded"}}));

  EXPECT_EQ(postJSON("/api/flash/start", R"({"slug":"p1","port":"/dev/ttyACM0"})"), nlohmann::json({{"ok", true}}));
  flashertest::waitEnded(*flash);
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const device::Request& r = calls[0].request;
  EXPECT_EQ(calls[0].entry, "flash");
  EXPECT_EQ(r.Port, "/dev/ttyACM0");
  EXPECT_EQ(r.Image, (lib / "vovud/p1/firmware.bin").string());
  EXPECT_EQ(r.SHA256, digest);
  EXPECT_EQ(r.Size, static_cast<int64_t>(fs::file_size(lib / "vovud/p1/firmware.bin")));
  EXPECT_EQ(r.Baud, 460800);
  EXPECT_EQ(r.BackupDir, settings::DefaultBackupDir());
  auto st = flash->Snapshot();
  EXPECT_EQ(st.Kind, device::JobKind::Flash);
  EXPECT_EQ(st.Slug, "p1");
  EXPECT_EQ(st.Stage, device::Stage::Done);
}

// Another account that can write into the library folder plants a play of its own: an index that
// lists it as ready, its record, its picture and an image whose digest and size the record matches.
// None of it is the user's: no catalog lists it, no flash starts from it, no picture or folder of
// it is shown. Only root can make files of another account here.
TEST_F(ServerJobs, APlayThatAnotherAccountPlantedIsNeitherListedNorFlashed) {
  if (!testsupport::CanHandFilesAway()) GTEST_SKIP() << "only root can make files of another account here";
  std::vector<std::string> revealed;
  remake({.Reveal = [&](const std::string& path) {
    revealed.push_back(path);
    return util::Status{};
  }});
  auto handAway = [](const fs::path& p) { ASSERT_TRUE(testsupport::HandToAnotherAccount(p)) << p; };
  auto plantPlay = [&](const fs::path& lib) {
    downloaded(lib, "b-1");
    put(lib / "vovud/b-1/cover.png", "planted");
  };
  const std::string flashB1 = R"({"slug":"b-1","port":"/dev/ttyACM0"})";
  const std::string revealB1 = R"({"target":"play","slug":"b-1"})";

  // A shared folder open to all (sticky), seeded before the user first opens it.
  const fs::path shared = scratch / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  library::Index planted = TestIndex({TestPlay(1, "b-1", true)});
  ASSERT_TRUE(library::Library{shared.string()}.SaveIndex(planted));
  plantPlay(shared);
  handAway(shared / "index.json");
  handAway(shared / "vovud");
  setLibraryDir(shared.string());
  server->Invalidate();
  auto catalog = get("/api/catalog");
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->status, 404);
  EXPECT_EQ(nlohmann::json::parse(get("/api/state")->body)["library"]["hasIndex"], false);
  EXPECT_NE(postJSON("/api/flash/start", flashB1), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(get("/media/vovud/b-1/cover.png")->status, 404);
  EXPECT_EQ(postJSON("/api/reveal", revealB1),
            nlohmann::json({{"code", "not_found"}, {"error", "no folder for this play"}}));
  EXPECT_EQ(postJSON("/api/firmware/fetch", R"({"slug":"b-1"})"),
            nlohmann::json({{"code", "play not found"}, {"error", "play not found"}}));
  // Nor is any of it the user's to move: the folder holds no library, and a "move" switches.
  const auto theirs = testsupport::Tree(shared);
  const fs::path next = scratch / "next";
  EXPECT_EQ(postJSON("/api/library/set", nlohmann::json({{"dir", next.string()}, {"mode", "move"}}).dump()),
            nlohmann::json({{"ok", true}}));
  EXPECT_EQ(sync->Snapshot().Kind, syncer::JobKind::None) << "no job ran";
  EXPECT_EQ(store->Get().LibraryDir, next.string());
  EXPECT_EQ(testsupport::Tree(shared), theirs);

  // A library folder left open to all: the user's own index and play, whose vovud another
  // account renames away and replaces with its own.
  const fs::path open = useLibrary(TestIndex({TestPlay(1, "b-1", true)}), "open");
  plantPlay(open);
  fs::permissions(open, fs::perms(0777));
  EXPECT_EQ(get("/media/vovud/b-1/cover.png")->status, 200);
  fs::rename(open / "vovud", open / "vovud-away");
  plantPlay(open);
  handAway(open / "vovud");
  EXPECT_EQ(postJSON("/api/flash/start", flashB1),
            nlohmann::json({{"code", "not_ready"}, {"error", "firmware not downloaded"}}));
  EXPECT_EQ(get("/media/vovud/b-1/cover.png")->status, 404);
  EXPECT_EQ(postJSON("/api/reveal", revealB1),
            nlohmann::json({{"code", "not_found"}, {"error", "no folder for this play"}}));

  EXPECT_TRUE(runner->Calls().empty());
  EXPECT_TRUE(revealed.empty());
}

TEST_F(ServerJobs, FlashStartGoesOnDuringASyncButNotDuringAMove) {
  fs::path lib = useLibrary(TestIndex({TestPlay(1, "p1")}));
  downloaded(lib, "p1");
  const std::string body = R"({"slug":"p1","port":"/dev/ttyACM0"})";

  {
    syncertest::HeldMove move(*sync, scratch.path());
    EXPECT_EQ(postJSON("/api/flash/start", body),
              nlohmann::json({{"code", "busy"}, {"error", "library is being moved"}}));
  }

  syncertest::HeldSync held(*sync, *site, lib.string());
  // A device job that stays until the test lets it go.
  flashertest::Gate gate;
  runner->body = [&](const util::Context&, const device::Emit&, device::StopSignal*) -> util::Status {
    gate.Wait();
    return {};
  };
  EXPECT_EQ(postJSON("/api/flash/start", body), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(postJSON("/api/flash/start", body), nlohmann::json({{"code", "busy"}, {"error", "busy"}}));
  gate.Open();
  flashertest::waitEnded(*flash);
  held.Cancel();
}

TEST_F(ServerJobs, FirmwareFetchDownloadsOnePlayFromTheSite) {
  EXPECT_EQ(postJSON("/api/firmware/fetch", R"({"slug":"p1"})"),
            nlohmann::json({{"code", "invalid play"}, {"error", "invalid play"}}));
  fs::path lib = useLibrary(TestIndex({}));
  EXPECT_EQ(postJSON("/api/firmware/fetch", R"({"slug":"Bad"})"),
            nlohmann::json({{"code", "invalid play"}, {"error", "invalid play"}}));
  EXPECT_EQ(postJSON("/api/firmware/fetch", R"({"slug":"p1"})"),
            nlohmann::json({{"code", "play not found"}, {"error", "play not found"}}));

  // A play the site lists, as the catalog step records it.
  httplib::Client siteClient("127.0.0.1", site->Port());
  auto page = siteClient.Get("/api/vovud?limit=50&offset=0");
  ASSERT_TRUE(page);
  auto listed = nlohmann::json::parse(page->body)["vovud"];
  ASSERT_GE(listed.size(), 2u);
  std::string slug = listed[0]["slug"];
  std::string other = listed[1]["slug"];
  for (const auto& p : {listed[0], listed[1]}) {
    syncer::metaFile meta;
    meta.Remote = p.dump();
    put(lib / "vovud" / p["slug"].get<std::string>() / "meta.json", syncer::encodeMeta(meta));
  }
  syncer::metaFile none;
  none.Remote = R"({"id":5,"slug":"nofw","firmware":null})";
  put(lib / "vovud/nofw/meta.json", syncer::encodeMeta(none));
  EXPECT_EQ(postJSON("/api/firmware/fetch", R"({"slug":"nofw"})"),
            nlohmann::json({{"code", "no_firmware"}, {"error", "firmware not available"}}));

  // One fetch at a time: the site holds the first download until the second is refused.
  site->Script({.prefix = "/", .times = 1, .hold = true});
  EXPECT_EQ(postJSON("/api/firmware/fetch", nlohmann::json({{"slug", slug}}).dump()), nlohmann::json({{"ok", true}}));
  ASSERT_TRUE(site->WaitHanging(1, std::chrono::seconds(60)));
  EXPECT_EQ(postJSON("/api/firmware/fetch", nlohmann::json({{"slug", other}}).dump()),
            nlohmann::json({{"code", "busy"}, {"error", "busy"}}));
  site->Release();
  ASSERT_TRUE(testsupport::WaitFor([&] { return !sync->Fetch().Running; })) << "the fetch did not end";
  auto fetched = sync->Fetch();
  EXPECT_TRUE(fetched.Done) << fetched.Error;
  EXPECT_EQ(fetched.Slug, slug);
  EXPECT_TRUE(fs::is_regular_file(lib / "vovud" / slug / "firmware.bin"));
  EXPECT_EQ(get("/api/ready")->body, "{\"slugs\":[\"" + slug + "\"],\"version\":1}\n");
  auto doc = nlohmann::json::parse(get("/api/state")->body);
  EXPECT_EQ(doc["fetch"]["done"], true);
  EXPECT_EQ(doc["ready"], 1);

  // Now current: done at once, without a request.
  site->ClearLog();
  EXPECT_EQ(postJSON("/api/firmware/fetch", nlohmann::json({{"slug", slug}}).dump()), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(site->Count(community::Kind::Firmware), 0);
}

TEST_F(ServerJobs, ASyncMirrorsTheSiteAndItsPlaysCanBeFlashed) {
  EXPECT_EQ(postJSON("/api/sync/start", "{}"),
            nlohmann::json({{"code", "no_library"}, {"error", "choose a library folder first"}}));
  fs::path lib = scratch / "library";
  fs::create_directories(lib);
  setLibraryDir(lib.string());

  {
    flashertest::Gate gate;
    runner->body = [&](const util::Context&, const device::Emit&, device::StopSignal*) -> util::Status {
      gate.Wait();
      return {};
    };
    ASSERT_TRUE(flash->StartRestore({.BackupDir = (scratch / "b").string()}).has_value());
    EXPECT_EQ(postJSON("/api/sync/start", "{}"), nlohmann::json({{"code", "busy"}, {"error", "flashing in progress"}}));
    gate.Open();
    flashertest::waitEnded(*flash);
    runner->body = [](const util::Context&, const device::Emit&, device::StopSignal*) { return util::Status{}; };
  }

  // The site holds the first listing page until the second start is refused.
  site->Script({.prefix = "/", .times = 1, .hold = true});
  EXPECT_EQ(postJSON("/api/sync/start", "{}"), nlohmann::json({{"ok", true}}));
  ASSERT_TRUE(site->WaitHanging(1, std::chrono::seconds(60)));
  EXPECT_EQ(postJSON("/api/sync/start", "{}"), nlohmann::json({{"code", "busy"}, {"error", "busy"}}));
  site->Release();
  ASSERT_TRUE(testsupport::WaitFor([&] { return !sync->Running(); })) << "the sync did not end";
  auto job = sync->Snapshot();
  ASSERT_EQ(job.Phase, syncer::Phase::Done) << job.Error;

  // The index hook dropped the cache: the state and the catalog show the new index.
  auto doc = nlohmann::json::parse(get("/api/state")->body);
  EXPECT_EQ(doc["library"]["hasIndex"], true);
  EXPECT_EQ(doc["library"]["vovud"], kSitePlays);
  EXPECT_EQ(doc["library"]["ready"], kSitePlays);
  auto listed = nlohmann::json::parse(catalog()->body);
  ASSERT_EQ(listed["vovud"].size(), static_cast<size_t>(kSitePlays));
  std::string slug = listed["vovud"][0]["slug"];
  std::string cover = listed["vovud"][0].value("cover", "");
  if (!cover.empty()) {
    auto picture = client->Get("/media/" + cover);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->status, 200);
  }

  EXPECT_EQ(postJSON("/api/flash/start", nlohmann::json({{"slug", slug}, {"port", "/dev/ttyACM0"}}).dump()),
            nlohmann::json({{"ok", true}}));
  flashertest::waitEnded(*flash);
  auto st = flash->Snapshot();
  EXPECT_EQ(st.Stage, device::Stage::Done) << st.Error;
  auto calls = runner->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().request.Image, (lib / "vovud" / slug / "firmware.bin").string());
  EXPECT_EQ(util::Lower(calls.back().request.SHA256),
            util::Lower(listed["vovud"][0]["firmware"]["sha256"].get<std::string>()));
  EXPECT_EQ(postJSON("/api/sync/cancel", "{}"), nlohmann::json({{"ok", true}}));
}

TEST_F(ServerJobs, UpdateCheckStartsOnlyWithAnIndex) {
  auto ok = postJSON("/api/update/check", "");
  EXPECT_EQ(ok, nlohmann::json({{"ok", true}}));
  fs::create_directories(scratch / "bare");
  setLibraryDir((scratch / "bare").string());
  EXPECT_EQ(postJSON("/api/update/check", "{}"), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(site->Count(community::Kind::Listing), 0);
  EXPECT_TRUE(sync->Update().CheckedAt.IsZero());

  // An index of one play the site lists, at another revision: the rest of the site is new.
  useLibrary(TestIndex({TestPlay(1, "one")}));
  EXPECT_EQ(postJSON("/api/update/check", "{}"), nlohmann::json({{"ok", true}}));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !sync->Update().CheckedAt.IsZero() && !sync->Update().Checking; }))
      << "the check did not end";
  auto update = sync->Update();
  EXPECT_EQ(update.Error, "");
  EXPECT_TRUE(update.Available);
  EXPECT_GE(update.Changes, kSitePlays - 1);
  EXPECT_EQ(site->Count(community::Kind::Listing), 1);
  auto doc = nlohmann::json::parse(get("/api/state")->body);
  EXPECT_EQ(doc["update"]["available"], true);
}

TEST_F(ServerJobs, TheServerWaitsForItsChecksWhenItGoes) {
  useLibrary(TestIndex({}));
  site->Script({.prefix = "/api/vovud", .hangAfter = 0});
  EXPECT_EQ(postJSON("/api/update/check", "{}"), nlohmann::json({{"ok", true}}));
  ASSERT_TRUE(site->WaitHanging(1, std::chrono::seconds(60)));
  // Ends the check it started, well before its 30 s limit.
  auto before = std::chrono::steady_clock::now();
  listener.reset();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_FALSE(sync->Update().Checking);
}

}  // namespace
}  // namespace desktoptest
