// The state document and the catalog with its cache, over real HTTP.
#include <string>
#include <vector>

#include "server_rig.h"
#include "held_jobs.h"
#include "util/json.h"

namespace desktoptest {
namespace {

std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class ServerState : public ServerRig {
 protected:
  nlohmann::ordered_json state() {
    auto r = get("/api/state");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->body.back(), '\n');
    return nlohmann::ordered_json::parse(r->body);
  }
};

TEST_F(ServerState, TheDocumentHoldsEveryMemberInByteOrder) {
  auto r = get("/api/state");
  ASSERT_TRUE(r);
  auto doc = nlohmann::ordered_json::parse(r->body);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"driver", "fetch", "flash", "language", "library", "native",
                                                 "platform", "ready", "restore", "sync", "systemLanguage", "update",
                                                 "version", "worker"}));
  EXPECT_EQ(doc["driver"], "");
  EXPECT_EQ(doc["language"], "auto");
  EXPECT_EQ(doc["native"], false);
  EXPECT_EQ(doc["platform"], "linux");
  EXPECT_EQ(doc["ready"], 0);
  EXPECT_EQ(doc["version"], "0.4.1");
  EXPECT_EQ(doc["worker"], true);
  EXPECT_EQ(doc["systemLanguage"], settings::SystemLanguage());

  // The records are the managers' own documents, members in their declaration order.
  EXPECT_EQ(doc["sync"].dump(), nlohmann::ordered_json(sync->Snapshot()).dump());
  EXPECT_EQ(doc["update"].dump(), nlohmann::ordered_json(sync->Update()).dump());
  EXPECT_EQ(doc["fetch"].dump(), nlohmann::ordered_json(sync->Fetch()).dump());
  EXPECT_EQ(doc["flash"].dump(), nlohmann::ordered_json(flash->Snapshot()).dump());
  EXPECT_EQ(keys(doc["flash"]).front(), "active");
  EXPECT_EQ(keys(doc["sync"]).front(), "running");

  EXPECT_EQ(doc["restore"].dump(), nlohmann::ordered_json({{"backupDir", settings::DefaultBackupDir()},
                                                             {"defaultBackupDir", settings::DefaultBackupDir()},
                                                             {"firmware", "Ovelio-Factory-Default-v1.1.2"}})
                                       .dump());
}

TEST_F(ServerState, HooksLanguageAndFoldersShowAsTheyAre) {
  remake({
      .ChooseDir = [](const std::string&, const std::string&) -> util::Result<std::string> { return ""; },
      .DriverStatus = [] { return std::string("installed <ok>"); },
  });
  ASSERT_TRUE(store->Update([](settings::Settings& s) {
                     s.Language = "en";
                     s.BackupDir = "/my/backups";
                   }).Status.has_value());
  sync->ResetReady();
  sync->ResetReady();
  auto r = get("/api/state");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"driver\":\"installed \\u003cok\\u003e\""), std::string::npos);
  auto doc = nlohmann::ordered_json::parse(r->body);
  EXPECT_EQ(doc["native"], true);
  EXPECT_EQ(doc["language"], "en");
  EXPECT_EQ(doc["ready"], 2);
  EXPECT_EQ(doc["restore"]["backupDir"], "/my/backups");
  EXPECT_EQ(doc["restore"]["defaultBackupDir"], settings::DefaultBackupDir());
}

TEST_F(ServerState, TheLibraryShowsCountsOnlyWithAnIndex) {
  auto doc = state();
  EXPECT_EQ(keys(doc["library"]), (std::vector<std::string>{"configured", "defaultDir", "dir", "free", "hasIndex"}));
  EXPECT_EQ(doc["library"]["configured"], false);
  EXPECT_EQ(doc["library"]["dir"], "");
  EXPECT_EQ(doc["library"]["defaultDir"], (home() / "Documents/Ovelio Vezed").string());
  EXPECT_EQ(doc["library"]["hasIndex"], false);

  fs::create_directories(scratch / "empty-library");
  setLibraryDir((scratch / "empty-library").string());
  doc = state();
  EXPECT_EQ(keys(doc["library"]), (std::vector<std::string>{"configured", "defaultDir", "dir", "free", "hasIndex"}));
  EXPECT_EQ(doc["library"]["configured"], true);
  EXPECT_EQ(doc["library"]["dir"], (scratch / "empty-library").string());
  EXPECT_EQ(doc["library"]["hasIndex"], false);

  useLibrary(TestIndex({TestPlay(1, "a", true), TestPlay(2, "b", false), TestPlay(3, "c", true, true)}));
  doc = state();
  EXPECT_EQ(keys(doc["library"]), (std::vector<std::string>{"complete", "configured", "defaultDir", "dir", "free",
                                                            "hasIndex", "ready", "syncedAt", "vovud"}));
  EXPECT_EQ(doc["library"]["hasIndex"], true);
  EXPECT_EQ(doc["library"]["complete"], true);
  EXPECT_EQ(doc["library"]["vovud"], 2);
  EXPECT_EQ(doc["library"]["ready"], 1);
  EXPECT_EQ(doc["library"]["syncedAt"], "2026-03-14T09:00:00Z");

  // An index of another version is no index.
  put(scratch / "library/index.json", "{\"version\":2,\"vovud\":[]}");
  server->Invalidate();
  doc = state();
  EXPECT_EQ(doc["library"]["hasIndex"], false);
  EXPECT_FALSE(doc["library"].contains("vovud"));
}

TEST_F(ServerState, TheCatalogIsTheCachedIndexText) {
  auto none = get("/api/catalog");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "{\"code\":\"no_index\",\"error\":\"library has no index\"}\n");
  EXPECT_EQ(none->get_header_value("Content-Type"), "application/json; charset=utf-8");

  fs::create_directories(scratch / "bare");
  setLibraryDir((scratch / "bare").string());
  EXPECT_EQ(get("/api/catalog")->status, 404);
  put(scratch / "bare/index.json", "{\"version\":1,");
  EXPECT_EQ(get("/api/catalog")->status, 404) << "an unreadable index is no index";
  put(scratch / "bare/index.json", "{\"version\":1}");
  EXPECT_EQ(get("/api/catalog")->status, 200) << "nothing was cached while it failed";

  library::Index index = TestIndex({TestPlay(7, "seven"), TestPlay(8, "eight", true)});
  fs::path lib = useLibrary(index);
  index.Version = 1;
  auto r = get("/api/catalog");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->body, util::Dump(nlohmann::ordered_json(index)));
  EXPECT_NE(r->body.back(), '\n');
  EXPECT_NE(r->body.find("Title \\u003cseven\\u003e"), std::string::npos);
}

TEST_F(ServerState, TheCacheReadsTheIndexOnceUntilInvalidatedOrTheFolderChanges) {
  fs::path first = useLibrary(TestIndex({TestPlay(1, "one")}), "first");
  fs::path second = scratch / "second";
  {
    library::Index other = TestIndex({TestPlay(2, "two"), TestPlay(3, "three")});
    ASSERT_TRUE(library::Library{second.string()}.SaveIndex(other).has_value());
  }
  auto catalog = [&] { return nlohmann::json::parse(get("/api/catalog")->body)["vovud"].size(); };
  EXPECT_EQ(catalog(), 1u);

  // Changed behind the program's back: not seen, from the catalog or the state.
  library::Index changed = TestIndex({TestPlay(1, "one"), TestPlay(4, "four"), TestPlay(5, "five")});
  ASSERT_TRUE(library::Library{first.string()}.SaveIndex(changed).has_value());
  EXPECT_EQ(catalog(), 1u);
  EXPECT_EQ(state()["library"]["vovud"], 1);
  EXPECT_EQ(server->CatalogEncodes(), 1u) << "one encoding for every read of one index";

  server->Invalidate();
  EXPECT_EQ(catalog(), 3u);
  EXPECT_EQ(state()["library"]["vovud"], 3);
  EXPECT_EQ(server->CatalogEncodes(), 2u);

  // Another folder is another key, without any invalidation.
  setLibraryDir(second.string());
  EXPECT_EQ(catalog(), 2u);
  // The same folder written differently is another key too, and reads the same file.
  setLibraryDir(second.string() + "/");
  EXPECT_EQ(catalog(), 2u);
  fs::remove(second / "index.json");
  EXPECT_EQ(catalog(), 2u) << "still cached";
  setLibraryDir(second.string());
  EXPECT_EQ(get("/api/catalog")->status, 404) << "the folder changed: read again, and the file is gone";
  EXPECT_EQ(server->CatalogEncodes(), 4u) << "a failed read encodes nothing";

  // The index hook of the sync manager is the invalidation.
  setLibraryDir(first.string());
  EXPECT_EQ(catalog(), 3u);
  ASSERT_TRUE(library::Library{first.string()}.SaveIndex(*std::make_unique<library::Index>(TestIndex({}))).has_value());
  EXPECT_EQ(catalog(), 3u);
  // A completed move of another folder calls it.
  syncertest::HeldMove(*sync, scratch.path()).Release();
  EXPECT_EQ(catalog(), 0u);
  EXPECT_EQ(server->CatalogEncodes(), 6u);
}

}  // namespace
}  // namespace desktoptest
