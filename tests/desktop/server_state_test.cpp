// The state document and the catalog with its cache, over real HTTP.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "held_jobs.h"
#include "held_reads.h"
#include "server_rig.h"
#include "support/poll.h"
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
  // Said to be loading until the folder's first read ends.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !state()["library"].contains("loading"); }));
  doc = state();
  EXPECT_EQ(keys(doc["library"]), (std::vector<std::string>{"configured", "defaultDir", "dir", "free", "hasIndex"}));
  EXPECT_EQ(doc["library"]["configured"], true);
  EXPECT_EQ(doc["library"]["dir"], (scratch / "empty-library").string());
  EXPECT_EQ(doc["library"]["hasIndex"], false);

  // An index that appears where there was none (a library on a disk mounted since) shows with
  // no invalidation: nothing of the folder was cached. While a sync or move runs it is that
  // job's to load the index it writes, together with its next phase: the state waits for it.
  {
    syncertest::HeldMove job(*sync, scratch.path());
    quiet();
    library::Index appeared = TestIndex({TestPlay(4, "d", true)});
    ASSERT_TRUE(library::Library{(scratch / "empty-library").string()}.SaveIndex(appeared).has_value());
    EXPECT_EQ(state()["library"]["hasIndex"], false);
  }
  // The request that finds it unknown has it loaded; it shows on a later one.
  EXPECT_TRUE(testsupport::WaitFor([&] { return state()["library"]["hasIndex"] == true; }));
  EXPECT_EQ(state()["library"]["vovud"], 1);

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
  auto none = catalog();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "{\"code\":\"no_index\",\"error\":\"library has no index\"}\n");
  EXPECT_EQ(none->get_header_value("Content-Type"), "application/json; charset=utf-8");

  fs::create_directories(scratch / "bare");
  setLibraryDir((scratch / "bare").string());
  EXPECT_EQ(catalog()->status, 404);
  put(scratch / "bare/index.json", "{\"version\":1,");
  EXPECT_EQ(catalog()->status, 404) << "an unreadable index is no index";
  put(scratch / "bare/index.json", "{\"version\":1}");
  EXPECT_TRUE(testsupport::WaitFor([&] { return catalog()->status == 200; })) << "nothing was cached while it failed";

  library::Index index = TestIndex({TestPlay(7, "seven"), TestPlay(8, "eight", true)});
  fs::path lib = useLibrary(index);
  index.Version = 1;
  auto r = catalog();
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
  auto plays = [&] { return nlohmann::json::parse(catalog()->body)["vovud"].size(); };
  EXPECT_EQ(plays(), 1u);

  // Changed behind the program's back: not seen, from the catalog or the state.
  library::Index changed = TestIndex({TestPlay(1, "one"), TestPlay(4, "four"), TestPlay(5, "five")});
  ASSERT_TRUE(library::Library{first.string()}.SaveIndex(changed).has_value());
  EXPECT_EQ(plays(), 1u);
  EXPECT_EQ(state()["library"]["vovud"], 1);
  EXPECT_EQ(server->CatalogEncodes(), 1u) << "one encoding for every read of one index";

  server->Invalidate();
  EXPECT_EQ(plays(), 3u);
  EXPECT_EQ(state()["library"]["vovud"], 3);
  EXPECT_EQ(server->CatalogEncodes(), 2u);

  // Another folder is another key, without any invalidation.
  setLibraryDir(second.string());
  EXPECT_EQ(plays(), 2u);
  // The same folder written differently is another key too, and reads the same file.
  setLibraryDir(second.string() + "/");
  EXPECT_EQ(plays(), 2u);
  fs::remove(second / "index.json");
  EXPECT_EQ(plays(), 2u) << "still cached";
  setLibraryDir(second.string());
  EXPECT_EQ(catalog()->status, 404) << "the folder changed: read again, and the file is gone";
  EXPECT_EQ(server->CatalogEncodes(), 4u) << "a failed read encodes nothing";

  // The index hook of the sync manager is the invalidation.
  setLibraryDir(first.string());
  EXPECT_EQ(plays(), 3u);
  ASSERT_TRUE(library::Library{first.string()}.SaveIndex(*std::make_unique<library::Index>(TestIndex({}))).has_value());
  EXPECT_EQ(plays(), 3u);
  // A completed move of another folder calls it.
  syncertest::HeldMove(*sync, scratch.path()).Release();
  EXPECT_EQ(plays(), 0u);
  EXPECT_EQ(server->CatalogEncodes(), 6u);
}

TEST_F(ServerState, TheStateNeverWaitsForTheCatalogToLoad) {
  HeldReads first, second;
  bool holdSecond = false;
  remake({}, "", [&](const library::Library& lib) { return (holdSecond ? second : first).Reader()(lib); });
  fs::path lib = scratch / "library";
  library::Index index = TestIndex({TestPlay(1, "one"), TestPlay(2, "two", true)});
  ASSERT_TRUE(library::Library{lib.string()}.SaveIndex(index).has_value());
  setLibraryDir(lib.string());

  // The state of a load held up, asked on a connection of its own, so that a request that waits
  // for the load shows as no answer rather than a hung test.
  auto stateDuringLoad = [&](HeldReads& reads) -> nlohmann::json {
    reads.Arm();
    std::thread load([&] { server->Invalidate(); });
    EXPECT_TRUE(testsupport::WaitFor([&] { return reads.Held(); }));
    auto answer = std::async(std::launch::async, [&] {
      httplib::Client own("127.0.0.1", listener->Port());
      own.set_read_timeout(120, 0);
      return own.Get("/api/state", tokenHeader());
    });
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "the state request waited for the load";
    reads.Release();
    load.join();
    auto r = answer.get();
    if (!r || r->status != 200) return {};
    return nlohmann::json::parse(r->body)["library"];
  };

  // The folder's first index: no figures yet, and none waited for.
  auto during = stateDuringLoad(first);
  EXPECT_EQ(during["hasIndex"], false);
  EXPECT_FALSE(during.contains("vovud"));
  auto loaded = state()["library"];
  EXPECT_EQ(loaded["hasIndex"], true);
  EXPECT_EQ(loaded["vovud"], 2);

  // Written again: meanwhile the figures are those of the index the reload replaces.
  library::Index next = TestIndex({TestPlay(1, "one", true), TestPlay(2, "two", true), TestPlay(3, "three")});
  next.Complete = false;
  ASSERT_TRUE(library::Library{lib.string()}.SaveIndex(next).has_value());
  holdSecond = true;
  during = stateDuringLoad(second);
  EXPECT_EQ(during["hasIndex"], true);
  EXPECT_EQ(during["vovud"], 2);
  EXPECT_EQ(during["ready"], 1);
  EXPECT_EQ(during["complete"], true);

  auto after = state()["library"];
  EXPECT_EQ(after["vovud"], 3);
  EXPECT_EQ(after["ready"], 2);
  EXPECT_EQ(after["complete"], false);
  EXPECT_EQ(server->CatalogEncodes(), 2u);
}

TEST_F(ServerState, ALoadThatAnInvalidationOvertakesIsNeverCached) {
  HeldReads reads;
  remake({}, "", reads.Reader());
  fs::path lib = useLibrary(TestIndex({TestPlay(1, "one")}));
  // This reload reads the one-play index and is held...
  reads.Arm();
  std::thread stale([&] { server->Invalidate(); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Held(); }));
  // ...while the index is written again and the cache dropped once more: a switch away and back.
  library::Index next = TestIndex({TestPlay(1, "one"), TestPlay(2, "two")});
  ASSERT_TRUE(library::Library{lib.string()}.SaveIndex(next).has_value());
  for (const fs::path& dir : {scratch / "elsewhere", lib}) {
    auto switched = post("/api/library/set", nlohmann::json{{"dir", dir.string()}, {"mode", "switch"}}.dump());
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->status, 200);
  }
  reads.Release();
  stale.join();

  auto shown = catalog();
  ASSERT_TRUE(shown);
  EXPECT_EQ(nlohmann::json::parse(shown->body)["vovud"].size(), 2u);
  EXPECT_EQ(state()["library"]["vovud"], 2);
}

// A switch is made on one of the listener's threads, which serves other connections too: it
// answers at once, and so does every poll, while the new library's index is still loading.
TEST_F(ServerState, ASwitchAndThePollsAnswerWhileTheNewLibraryLoads) {
  HeldReads reads;
  remake({}, "", reads.Reader());
  useLibrary(TestIndex({TestPlay(1, "one")}), "first");
  fs::path second = scratch / "second";
  library::Index other = TestIndex({TestPlay(2, "two"), TestPlay(3, "three", true)});
  ASSERT_TRUE(library::Library{second.string()}.SaveIndex(other).has_value());

  reads.Arm();
  auto ask = [&](std::string path, std::string body) {
    return std::async(std::launch::async, [this, path = std::move(path), body = std::move(body)] {
      httplib::Client own("127.0.0.1", listener->Port());
      own.set_read_timeout(120, 0);
      return body.empty() ? own.Get(path, tokenHeader()) : own.Post(path, tokenHeader(), body, "application/json");
    });
  };
  auto switched = ask("/api/library/set", nlohmann::json{{"dir", second.string()}, {"mode", "switch"}}.dump());
  ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Held(); }));
  std::vector<std::future<httplib::Result>> polls;
  for (int i = 0; i < 2 * desktop::Loopback::kHandlerThreads; i++) polls.push_back(ask("/api/state", ""));
  auto answered = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  EXPECT_TRUE(testsupport::WaitFor([&] { return answered(switched); })) << "the switch waited for the load";
  EXPECT_TRUE(testsupport::WaitFor([&] { return std::ranges::all_of(polls, answered); }))
      << "a poll waited for the load";
  reads.Release();

  auto r = switched.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (auto& poll : polls) {
    auto p = poll.get();
    ASSERT_TRUE(p);
    auto lib = nlohmann::json::parse(p->body)["library"];
    EXPECT_EQ(lib["dir"], second.string());
    EXPECT_EQ(lib["hasIndex"], false) << "nothing of the new folder is known until its index is loaded";
    EXPECT_EQ(lib["loading"], true) << "the page must not take the new folder for an empty one";
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return state()["library"]["vovud"] == 2; }));
  auto shown = state()["library"];
  EXPECT_EQ(shown["ready"], 1);
  EXPECT_FALSE(shown.contains("loading"));

  // A folder without an index is said to be loading only until its first read ends, though
  // every later request has it read again.
  fs::create_directories(scratch / "empty");
  setLibraryDir((scratch / "empty").string());
  EXPECT_TRUE(testsupport::WaitFor([&] { return !state()["library"].contains("loading"); }));
  for (int i = 0; i < 3; i++) {
    shown = state()["library"];
    EXPECT_EQ(shown["hasIndex"], false);
    EXPECT_FALSE(shown.contains("loading"));
  }
}

// A reload that fails, on a broken index or a reader that throws, drops the figures of the index
// it replaced; the index shows once it can be read: mended, or (a reader that threw) the folder
// opened again.
TEST_F(ServerState, AFailedReloadDropsTheOldFiguresUntilTheIndexIsRead) {
  struct Case {
    const char* name;
    bool throws;  // else the index on disk is broken
  };
  for (const Case& c : {Case{"broken", false}, Case{"throws", true}}) {
    SCOPED_TRACE(c.name);
    HeldReads reads;
    remake({}, "", reads.Reader());
    fs::path lib = useLibrary(TestIndex({TestPlay(1, "one"), TestPlay(2, "two")}), c.name);
    ASSERT_EQ(state()["library"]["vovud"], 2);

    library::Index next = TestIndex({TestPlay(1, "one", true), TestPlay(2, "two"), TestPlay(3, "three")});
    ASSERT_TRUE(library::Library{lib.string()}.SaveIndex(next).has_value());
    std::string good = Slurp(lib / "index.json");
    if (c.throws) {
      reads.Arm(true);
      reads.Release();
    } else {
      put(lib / "index.json", "{\"version\":1,");
    }
    server->Invalidate();  // as the sync's index write does
    auto failed = state()["library"];
    EXPECT_EQ(failed["hasIndex"], false);
    EXPECT_FALSE(failed.contains("vovud"));

    if (c.throws) {
      auto reopened = post("/api/library/set", nlohmann::json{{"dir", lib.string()}, {"mode", "switch"}}.dump());
      ASSERT_TRUE(reopened);
      EXPECT_EQ(reopened->status, 200);
    } else {
      put(lib / "index.json", good);
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return state()["library"]["vovud"] == 3; }));
    EXPECT_EQ(state()["library"]["ready"], 1);
    auto shown = catalog();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 200);
  }
}

// A load that throws still ends for whoever waits for it (a job's reload, an update check's own
// thread), with no index; like any failed read it is not made again while the file stays as it
// was.
TEST_F(ServerState, ALoadThatThrowsStillEndsForThoseWhoWaitForIt) {
  HeldReads reads;
  remake({}, "", reads.Reader());
  fs::path lib = scratch / "library";
  ASSERT_TRUE(library::Library{lib.string()}.SaveIndex(*std::make_unique<library::Index>(TestIndex({TestPlay(1, "one")})))
                  .has_value());
  setLibraryDir(lib.string());
  reads.Arm(true);
  std::jthread reload([&] { server->Invalidate(); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return reads.Held(); }));
  auto check = post("/api/update/check", "{}");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 200);
  reads.Release();
  reload.join();

  auto failed = catalog();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 404);
  EXPECT_EQ(reads.Count(), 1);
  // The check got the fault, whether it waited for the read or asked once it had failed, and
  // checked nothing; it has ended once the server has.
  remake();
  EXPECT_TRUE(sync->Update().CheckedAt.IsZero());
  EXPECT_EQ(site->Count(community::Kind::Listing), 0);
}

}  // namespace
}  // namespace desktoptest
