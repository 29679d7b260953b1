// Choosing the library folder (a switch, or a move through the sync manager), its usage and the
// free space the state document shows.
#include <string>

#include "held_jobs.h"
#include "server_rig.h"
#include "syncer/free_space.h"
#include "support/poll.h"

namespace desktoptest {
namespace {

class ServerLibrary : public ServerRig {
 protected:
  nlohmann::json postJSON(const std::string& path, const nlohmann::json& body) {
    auto r = post(path, body.dump());
    EXPECT_TRUE(r);
    if (!r) return {};
    return nlohmann::json::parse(r->body);
  }

  void waitJobEnded() { ASSERT_TRUE(testsupport::WaitFor([&] { return !sync->Running(); })) << "the job did not end"; }

  const nlohmann::json ok = {{"ok", true}};
};

TEST_F(ServerLibrary, ASwitchMakesTheFolderStoresItAndEmptiesTheReadySet) {
  for (const char* dir : {"relative", "", "  ", "./x"}) {
    EXPECT_EQ(postJSON("/api/library/set", {{"dir", dir}, {"mode", "switch"}}),
              nlohmann::json({{"code", "path"}, {"error", "choose an absolute folder path"}}));
  }
  fs::path target = scratch / "a/b";
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", "  " + target.string() + "/ "}, {"mode", "switch"}}), ok);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(store->Get().LibraryDir, target.string());
  EXPECT_EQ(sync->Ready().Version, 1);

  // The old folder has neither an index nor a "vovud" folder: "move" switches too.
  fs::path next = scratch / "c/../next";
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", next.string()}, {"mode", "move"}}), ok);
  EXPECT_EQ(store->Get().LibraryDir, (scratch / "next").string());
  EXPECT_EQ(sync->Ready().Version, 2);
  EXPECT_EQ(sync->Snapshot().Kind, syncer::JobKind::None) << "no job ran";

  // A folder that cannot be made.
  put(scratch / "file", "x");
  auto refused = postJSON("/api/library/set", {{"dir", (scratch / "file/sub").string()}});
  EXPECT_EQ(refused["code"], "path");
  EXPECT_EQ(store->Get().LibraryDir, (scratch / "next").string());
}

// A NUL ends a name at the file system: such a text names no folder, for a switch or a move.
TEST_F(ServerLibrary, AFolderTextWithANulIsRefused) {
  const std::string cut = (scratch / "cut").string();
  const std::string text = cut + std::string("\0/elsewhere", 11);
  const nlohmann::json refused = {{"code", "path"}, {"error", "mkdir \"" + cut + "\\x00/elsewhere\": Invalid argument"}};
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", text}, {"mode", "switch"}}), refused);
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(store->Get().LibraryDir, "");

  fs::path old = useLibrary(TestIndex({TestPlay(1, "one")}), "old");
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", text}, {"mode", "move"}}), refused);
  EXPECT_EQ(sync->Snapshot().Kind, syncer::JobKind::None);
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(store->Get().LibraryDir, old.string());
}

// The state folder holds the lock and the settings: a library may be neither inside it nor around
// it, by a switch or a move, spelled plainly or through a link.
TEST_F(ServerLibrary, TheLibraryKeepsClearOfTheStateFolder) {
  remake({}, stateDir());
  const nlohmann::json refused = {
      {"code", "path"}, {"error", "the library folder and the program's state folder must not contain each other"}};
  fs::create_directory_symlink(stateDir(), scratch / "state-link");
  const std::vector<std::string> nested = {stateDir(), stateDir() + "/library", scratch.path().string(),
                                           (scratch / "state-link/library").string(), (scratch / "state/../state/x").string()};
  for (const auto& dir : nested) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(postJSON("/api/library/set", {{"dir", dir}, {"mode", "switch"}}), refused);
  }
  EXPECT_EQ(store->Get().LibraryDir, "");
  EXPECT_FALSE(fs::exists(fs::path(stateDir()) / "library"));

  fs::path old = useLibrary(TestIndex({TestPlay(1, "one")}), "old");
  for (const auto& dir : nested) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(postJSON("/api/library/set", {{"dir", dir}, {"mode", "move"}}), refused);
  }
  EXPECT_EQ(sync->Snapshot().Kind, syncer::JobKind::None);
  EXPECT_EQ(store->Get().LibraryDir, old.string());

  // A sibling whose name merely begins with the state folder's is no neighbour of it.
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", stateDir() + "-library"}, {"mode", "switch"}}), ok);
  EXPECT_EQ(store->Get().LibraryDir, stateDir() + "-library");
}

TEST_F(ServerLibrary, ASwitchWhoseStoreFailsStillDropsTheCacheAndTheReadySet) {
  fs::path lib = useLibrary(TestIndex({TestPlay(1, "one")}));
  EXPECT_EQ(nlohmann::json::parse(catalog()->body)["vovud"].size(), 1u);
  // Changed behind the cache's back, so its drop shows.
  library::Index two = TestIndex({TestPlay(1, "one"), TestPlay(2, "two")});
  ASSERT_TRUE(library::Library{lib.string()}.SaveIndex(two).has_value());
  // A folder where the settings file should be: the atomic rename over it fails, as root too.
  fs::remove(fs::path(stateDir()) / "settings.json");
  fs::create_directories(fs::path(stateDir()) / "settings.json/keep");
  library::Index other = TestIndex({});
  ASSERT_TRUE(library::Library{(scratch / "other").string()}.SaveIndex(other).has_value());
  auto refused = postJSON("/api/library/set", {{"dir", (scratch / "other").string()}, {"mode", "switch"}});
  EXPECT_EQ(refused["code"], "other");
  EXPECT_EQ(store->Get().LibraryDir, lib.string());
  EXPECT_EQ(sync->Ready().Version, 1);
  EXPECT_EQ(nlohmann::json::parse(catalog()->body)["vovud"].size(), 2u);
}

TEST_F(ServerLibrary, NothingChangesWhileAJobRuns) {
  {
    syncertest::HeldSync held(*sync, *site, (scratch / "synced").string());
    EXPECT_EQ(postJSON("/api/library/set", {{"dir", (scratch / "x").string()}}),
              nlohmann::json({{"code", "busy"}, {"error", "another task is running"}}));
  }

  flashertest::Gate gate;
  runner->body = [&](const util::Context&, const device::Emit&, device::StopSignal*) -> util::Status {
    gate.Wait();
    return {};
  };
  ASSERT_TRUE(flash->StartRestore({.BackupDir = (scratch / "b").string()}).has_value());
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", (scratch / "x").string()}}),
            nlohmann::json({{"code", "busy"}, {"error", "another task is running"}}));
  gate.Open();
  flashertest::waitEnded(*flash);
  EXPECT_FALSE(fs::exists(scratch / "x"));
}

TEST_F(ServerLibrary, AMoveCarriesTheLibraryAndCommitsTheNewFolder) {
  fs::path old = useLibrary(TestIndex({TestPlay(1, "one")}), "old");
  put(old / "vovud/one/cover.png", "picture");
  EXPECT_EQ(nlohmann::json::parse(catalog()->body)["vovud"].size(), 1u);

  // Refusals before any job: a target that is not empty, the same folder, folders inside each other.
  put(scratch / "full/something", "x");
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", (scratch / "full").string()}, {"mode", "move"}}),
            nlohmann::json({{"code", "not_empty"}, {"error", "target folder is not empty"}}));
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", (old / "inside").string()}, {"mode", "move"}}),
            nlohmann::json({{"code", "path"}, {"error", "folders must not contain each other"}}));
  EXPECT_EQ(sync->Snapshot().Kind, syncer::JobKind::None);

  // The same folder is a switch to itself.
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", old.string() + "/"}, {"mode", "move"}}), ok);
  EXPECT_EQ(sync->Snapshot().Kind, syncer::JobKind::None);

  fs::path target = scratch / "new/place";
  int64_t readyBefore = sync->Ready().Version;
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", target.string()}, {"mode", "move"}}), ok);
  waitJobEnded();
  auto job = sync->Snapshot();
  EXPECT_EQ(job.Kind, syncer::JobKind::Move);
  EXPECT_EQ(job.Phase, syncer::Phase::Done) << job.Error;
  EXPECT_EQ(store->Get().LibraryDir, target.string());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(Slurp(target / "vovud/one/cover.png"), "picture");
  EXPECT_GT(sync->Ready().Version, readyBefore);
  auto doc = nlohmann::json::parse(get("/api/state")->body);
  EXPECT_EQ(doc["library"]["dir"], target.string());
  EXPECT_EQ(doc["library"]["hasIndex"], true);
  auto moved = get("/media/vovud/one/cover.png");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->body, "picture");
}

TEST_F(ServerLibrary, AMoveWhoseCommitFailsIsUndone) {
  fs::path old = useLibrary(TestIndex({TestPlay(1, "one")}), "old");
  fs::remove(fs::path(stateDir()) / "settings.json");
  fs::create_directories(fs::path(stateDir()) / "settings.json/keep");
  int64_t readyBefore = sync->Ready().Version;
  EXPECT_EQ(postJSON("/api/library/set", {{"dir", (scratch / "new").string()}, {"mode", "move"}}), ok);
  waitJobEnded();
  auto job = sync->Snapshot();
  EXPECT_EQ(job.Phase, syncer::Phase::Failed);
  EXPECT_EQ(job.ErrorCode, util::Code::Target);
  EXPECT_FALSE(job.Error.empty());
  EXPECT_EQ(store->Get().LibraryDir, old.string());
  EXPECT_TRUE(fs::exists(old / "index.json"));
  EXPECT_FALSE(fs::exists(scratch / "new"));
  // The commit step dropped the cache and emptied the ready set before it reported the failure.
  EXPECT_EQ(sync->Ready().Version, readyBefore + 1);
}

TEST_F(ServerLibrary, UsageCountsTheLibraryAndNeverTheWorkingFolder) {
  auto none = get("/api/library/usage");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "{\"bytes\":0,\"files\":0,\"free\":0}\n");

  fs::path lib = useLibrary(TestIndex({TestPlay(1, "one")}));
  put(lib / "vovud/one/cover.png", std::string(1000, 'x'));
  put(lib / "avatars/a.png", std::string(24, 'y'));
  fs::create_symlink(lib / "avatars/a.png", lib / "avatars/link.png");
  auto r = get("/api/library/usage");
  ASSERT_TRUE(r);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["files"], 3);
  EXPECT_EQ(j["bytes"], 1024 + static_cast<int64_t>(fs::file_size(lib / "index.json")));
  EXPECT_GT(j["free"].get<uint64_t>(), 0u);
  EXPECT_EQ(r->body.find("{\"bytes\":"), 0u);
}

TEST_F(ServerLibrary, TheStateShowsFreeSpaceOfTheLibraryOrTheDefaultFolder) {
  auto doc = nlohmann::json::parse(get("/api/state")->body);
  // No library folder: the default one, which does not exist yet, is measured above it.
  ASSERT_TRUE(syncer::FreeSpace(settings::DefaultLibraryDir()).has_value());
  EXPECT_TRUE(doc["library"].contains("free"));
  EXPECT_GT(doc["library"]["free"].get<uint64_t>(), 0u);
  fs::path lib = useLibrary(TestIndex({}));
  doc = nlohmann::json::parse(get("/api/state")->body);
  EXPECT_GT(doc["library"]["free"].get<uint64_t>(), 0u);
  auto order = nlohmann::ordered_json::parse(get("/api/state")->body)["library"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : order.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"complete", "configured", "defaultDir", "dir", "free", "hasIndex", "ready",
                                            "syncedAt", "vovud"}));
}

}  // namespace
}  // namespace desktoptest
