// Many requests at once while the cache is dropped, the folder changes and a device job logs.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server_rig.h"
#include "util/coded_error.h"
#include "util/json.h"

namespace desktoptest {
namespace {

using ServerConcurrency = ServerRig;

TEST_F(ServerConcurrency, StateAndCatalogStayWholeUnderLoad) {
  library::Index small = TestIndex({TestPlay(1, "one")});
  library::Index large = TestIndex({TestPlay(1, "one"), TestPlay(2, "two", true), TestPlay(3, "three", false, true)});
  fs::path a = useLibrary(small, "a");
  fs::path b = useLibrary(large, "b");
  // Both versions are set to 1 before dumping, so each expected catalog body carries that version,
  // and every catalog answer must match one of the two dumps byte for byte.
  small.Version = large.Version = 1;
  const std::string catalogA = util::Dump(nlohmann::ordered_json(small));
  const std::string catalogB = util::Dump(nlohmann::ordered_json(large));

  // A device job that logs until it is asked to stop.
  std::atomic<int> logged{0};
  // The job emits lines until stop is requested, yielding every 64th line so the clients and the
  // invalidator keep running beside it; the stop is its only way out, answered with a Cancelled
  // status.
  runner->body = [&](const util::Context&, const device::Emit& emit, device::StopSignal* stop) -> util::Status {
    while (!stop->Requested()) {
      emit({.Type = device::EventType::Log, .Message = "line " + std::to_string(logged.fetch_add(1)) + " \xff\xfe serial bytes"});
      if (logged % 64 == 0) std::this_thread::yield();
    }
    return util::Fail(util::coded(util::Code::Cancelled, "cancelled"));
  };
  // A restore keeps a device job active for the whole run, which the state check below needs for
  // flash.active to be true.
  ASSERT_TRUE(flash->StartRestore({.BackupDir = (scratch / "b").string()}).has_value());

  std::atomic<bool> done{false};
  std::thread invalidator([&] {
    // Each pass drops the cache, and every 16th pass also switches the folder: i = 0, 16, 32 picks
    // a, b, a.
    for (int i = 0; !done; i++) {
      server->Invalidate();
      if (i % 16 == 0) setLibraryDir((i % 32 == 0 ? a : b).string());
      std::this_thread::yield();
    }
  });

  constexpr int kClients = 8;
  constexpr int kRequests = 60;
  std::atomic<int> failures{0}, catalogs{0}, stillReading{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      httplib::Client cl("127.0.0.1", listener->Port());
      cl.set_read_timeout(60, 0);
      for (int i = 0; i < kRequests; i++) {
        // The client number shifts the alternation, so state and catalog requests are in flight
        // together: client 0 starts with the state, client 1 with a catalog.
        bool wantState = (i + c) % 2 == 0;
        auto r = cl.Get(wantState ? "/api/state" : "/api/catalog", tokenHeader());
        // While the index is read again the catalog says so, and is asked for again.
        if (!wantState && r && r->status == 503 &&
            r->body == "{\"code\":\"loading\",\"error\":\"the library is still being read\"}\n") {
          // A loading answer counts neither as a failure nor as a catalog.
          stillReading++;
          continue;
        }
        bool ok = r && r->status == 200;
        if (ok && wantState) {
          auto doc = nlohmann::json::parse(r->body, nullptr, false);
          ok = !doc.is_discarded() && doc["library"]["hasIndex"] == true && doc["flash"]["active"] == true &&
               (doc["library"]["vovud"] == 1 || doc["library"]["vovud"] == 2);
        } else if (ok) {
          ok = r->body == catalogA || r->body == catalogB;
          catalogs++;
        }
        if (!ok) failures++;
      }
    });
  }
  // The clients finish before the folder switching stops, and the job is cancelled only after
  // both, so every request ran under the full load.
  for (auto& t : clients) t.join();
  done = true;
  invalidator.join();
  EXPECT_TRUE(flash->Cancel());
  flashertest::waitEnded(*flash);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(catalogs, 0) << stillReading << " answers said the index was still being read";
  EXPECT_GT(logged, 0);
  auto logs = flash->Snapshot().Logs;
  // However many lines the job emitted, the snapshot holds at most 400 of them.
  EXPECT_LE(logs.size(), 400u);
}

}  // namespace
}  // namespace desktoptest
