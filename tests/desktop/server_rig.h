#pragma once
// A desktop server over real managers (a scripted device runner, a sync manager over the
// simulated community site), served on a real loopback listener and reached with a real HTTP
// client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "community/site.h"
#include "desktop/http/loopback.h"
#include "desktop/server.h"
#include "fake_runner.h"
#include "flasher/manager.h"
#include "image_builder.h"
#include "library/library.h"
#include "scoped_env.h"
#include "settings/settings.h"
#include "syncer/site/client.h"
#include "syncer/manager.h"
#include "support/files.h"
#include "support/poll.h"

namespace desktoptest {

namespace fs = std::filesystem;

using testsupport::Slurp;

inline void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// One play of a test index.
inline library::Play TestPlay(int64_t id, std::string slug, bool ready = false, bool removed = false) {
  library::Play p;
  p.ID = id;
  p.Slug = std::move(slug);
  p.Title = {.Zh = "标题 " + p.Slug, .En = "Title <" + p.Slug + ">"};
  p.Ready = ready;
  p.Removed = removed;
  p.Firmware = {.Size = 1024, .SHA256 = std::string(64, 'a'), .Format = "esp-merged-0x0"};
  return p;
}

inline library::Index TestIndex(std::vector<library::Play> plays) {
  library::Index index;
  index.Origin = "https://example.invalid";
  index.SyncedAt = util::Time(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(9));
  index.Complete = true;
  index.Vezed = std::move(plays);
  return index;
}

class ServerRig : public testing::Test {
 protected:
  static constexpr int kSitePlays = 24;

  void SetUp() override {
    env.Set("HOME", home().c_str());
    env.Set("XDG_CONFIG_HOME", (home() / ".config").c_str());
    fs::create_directories(home());
    auto opened = settings::Open(stateDir());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    store = std::move(*opened);
    // A small catalog: a whole sync of it takes a moment.
    auto started = community::Site::Start({.catalog = {.size = kSitePlays}});
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    site = std::move(*started);
    sync = std::make_unique<syncer::Manager>(
        std::make_shared<syncer::Client>(syncer::NewClient(site->Origin(), "0.4.1")));
    runner = std::make_shared<flashertest::FakeRunner>();
    flash = std::make_unique<flasher::Manager>(runner);
    device::Runner worker;
    worker.List = [this]() -> util::Result<std::vector<device::Candidate>> {
      std::lock_guard lock(listMu);
      return listing;
    };
    worker_ = worker;
    remake();
    // Through whichever server is current: remake replaces it.
    auto lb = desktop::Loopback::Start(
        0, {.handle = [this](desktop::Request& req, desktop::Response& res) { server->ServeHTTP(res, req); },
            .bodyLimit = [this](const desktop::Request& req) { return server->BodyLimit(req); },
            .headers = desktop::SecurityHeaders()});
    ASSERT_TRUE(lb.has_value()) << lb.error().Message();
    listener = std::move(*lb);
    client = std::make_unique<httplib::Client>("127.0.0.1", listener->Port());
    client->set_read_timeout(60, 0);
  }

  // Makes the server anew with these hooks, state folder and index reader; the listener serves
  // the new one. The old one goes first: its end clears the sync manager's index hook.
  void remake(desktop::Hooks hooks = {}, std::string stateDir = "", desktop::IndexReader readIndex = {}) {
    server.reset();
    server = desktop::New({.Settings = *store, .Sync = *sync, .Flash = *flash, .Worker = worker_},
                          {.Version = "0.4.1",
                           .StateDir = std::move(stateDir),
                           .Hooks = std::move(hooks),
                           .ReadIndex = std::move(readIndex)});
  }

  void TearDown() override {
    if (flash) flashertest::waitEnded(*flash);
    listener.reset();
    server.reset();
  }

  fs::path home() const { return scratch / "home"; }
  std::string stateDir() const { return (scratch / "state").string(); }

  // A library folder with an index of these plays, set as the library folder the way the API
  // sets one: the server loads its index.
  fs::path useLibrary(const library::Index& index, const std::string& name = "library") {
    fs::path dir = scratch / name;
    library::Index copy = index;
    auto saved = library::Library{dir.string()}.SaveIndex(copy);
    EXPECT_TRUE(saved.has_value()) << saved.error().Message();
    setLibraryDir(dir.string());
    server->Invalidate();
    return dir;
  }

  void setLibraryDir(const std::string& dir) {
    auto r = store->Update([&](settings::Settings& s) { s.LibraryDir = dir; });
    EXPECT_TRUE(r.Status.has_value());
  }

  // Waits until no load of the index runs: a change of the file made then is seen whole by the
  // next look at it, not half made by one under way or begun for another folder.
  void quiet() {
    ASSERT_TRUE(testsupport::WaitFor([&] { return server->CatalogLoadsUnderWay() == 0; }));
  }

  httplib::Headers tokenHeader() const { return {{"X-Vezed-Token", server->Token}}; }

  httplib::Result get(const std::string& path) { return client->Get(path, tokenHeader()); }

  // GET catalog as the page asks for it: again while the answer is that the library's index is
  // still being read (503 "loading").
  httplib::Result catalog() {
    for (auto until = std::chrono::steady_clock::now() + testsupport::kPatience;;) {
      httplib::Result r = get("/api/catalog");
      if (!r || r->status != 503 || std::chrono::steady_clock::now() > until) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  httplib::Result post(const std::string& path, const std::string& body = "") {
    return client->Post(path, tokenHeader(), body, "application/json");
  }

  testimage::TempDir scratch;
  testenv::ScopedEnv env;
  std::unique_ptr<community::Site> site;
  std::unique_ptr<settings::Store> store;
  std::unique_ptr<syncer::Manager> sync;
  std::shared_ptr<flashertest::FakeRunner> runner;
  std::unique_ptr<flasher::Manager> flash;
  std::unique_ptr<desktop::Server> server;
  std::unique_ptr<desktop::Loopback> listener;
  std::unique_ptr<httplib::Client> client;

  device::Runner worker_;
  std::mutex listMu;
  util::Result<std::vector<device::Candidate>> listing = std::vector<device::Candidate>{};
};

}  // namespace desktoptest
