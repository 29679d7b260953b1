#pragma once
// A sync manager over the simulated community site and a library folder of its own per test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "pause_clock.h"
#include "rig.h"
#include "syncer/site/listing.h"
#include "syncer/catalog_step.h"
#include "syncer/firmware_fetch.h"
#include "syncer/firmware_phase.h"
#include "syncer/manager.h"

namespace syncertest {

namespace fs = std::filesystem;

// The sync's parts on their own faces, over a client: a job frame for the byte counter, the
// fetcher, the metadata store, the avatar cache, the catalog step and the firmware phase with
// its back-off (on the given clock and waits), which records the plays it fetched.
struct SyncParts {
  SyncParts(std::shared_ptr<const syncer::Client> client, syncer::WallClock now = {}, syncer::Sleeper sleep = {})
      : fetcher(std::move(client), frame), pause(std::move(now), std::move(sleep)) {}

  // The slugs the firmware phase fetched and recorded, ascending.
  std::vector<std::string> fetched() {
    std::lock_guard lock(fetchedMu);
    std::vector<std::string> out = fetchedSlugs;
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mutex mu;
  syncer::JobFrame frame{mu, {}};
  syncer::Fetcher fetcher;
  syncer::MetaStore meta;
  syncer::AvatarCache avatars{fetcher};
  syncer::CatalogStep catalog{fetcher, avatars, meta};
  syncer::throttle pause;
  syncer::FirmwareFetch firmwareFetch{fetcher, meta};
  std::mutex fetchedMu;
  std::vector<std::string> fetchedSlugs;
  // Told of each play the phase counted.
  syncer::PlayEnded ended = [](const std::string&, const std::optional<util::Error>&) {};
  syncer::FirmwarePhase firmware{
      frame, pause,
      [this](const util::Context& ctx, const library::Library& lib, const syncer::remotePlay& play) -> util::Status {
        TRY(firmwareFetch.Run(ctx, lib, play));
        std::lock_guard lock(fetchedMu);
        fetchedSlugs.push_back(play.Slug);
        return {};
      },
      [this](const std::string& slug, const std::optional<util::Error>& err) { ended(slug, err); }};
};

class LibraryTest : public SiteTest {
 protected:
  void SetUp() override {
    root = (fs::path(::testing::TempDir()) /
            ("lib-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(root);
    fs::create_directories(root);
    lib.Root = root;
  }
  void TearDown() override {
    m.reset();  // its threads end before the site goes
    parts.reset();
    fs::remove_all(root);
  }

  // The site, then a manager whose client records its waits.
  void startLibrary(community::SiteOptions site = {}, syncer::Options options = {}) {
    start(std::move(site));
    if (HasFatalFailure()) return;
    syncer::ClientOptions co;
    co.sleep = waits.sleeper();
    co.caFile = this->site->CAFile();
    auto c = std::make_shared<syncer::Client>(syncer::NewClient(this->site->Origin(), "0.4.1", co));
    parts = std::make_unique<SyncParts>(c, options.PauseClock, options.PauseWait);
    m = std::make_unique<syncer::Manager>(std::move(c), std::move(options));
  }
  // With the back-off on the test's clock.
  void startPaused(community::SiteOptions site = {}, syncer::Options options = {}) {
    options.PauseClock = clock.now();
    options.PauseWait = clock.sleeper();
    startLibrary(std::move(site), std::move(options));
  }

  // The first listing page of the site.
  std::vector<syncer::remotePlay> listed() {
    auto page = client->page(ctx, {}, 0);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    return page ? page->Vezed : std::vector<syncer::remotePlay>{};
  }

  static syncer::remotePlay play(const nlohmann::ordered_json& j) {
    auto p = syncer::decodeRemotePlay(j.dump());
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return p ? *p : syncer::remotePlay{};
  }

  // Serves body at path (a prefix of the target).
  void serve(const std::string& path, std::string body, int times = -1) {
    community::Fault f;
    f.prefix = path;
    f.body = std::move(body);
    f.times = times;
    site->Script(f);
  }

  std::string read(const std::string& path) {
    std::string text;
    std::getline(std::ifstream(path, std::ios::binary), text, '\0');
    return text;
  }
  void write(const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Names of the download temporaries left in ".tmp".
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lib.TempDir(), ec)) out.push_back(e.path().filename().string());
    return out;
  }
  int64_t count(community::Kind k) { return site->Count(k); }
  // How many requests asked for exactly this target.
  int64_t requestsFor(const std::string& target) {
    int64_t n = 0;
    for (const auto& r : site->Requests()) n += r.target == target;
    return n;
  }
  std::vector<std::string> targetsOf(community::Kind k) {
    std::vector<std::string> out;
    for (const auto& r : site->Requests()) {
      if (r.kind == k) out.push_back(r.target);
    }
    return out;
  }

  std::string root;
  library::Library lib;
  PauseClock clock;
  std::unique_ptr<SyncParts> parts;   // after the site: they go first
  std::unique_ptr<syncer::Manager> m;
};

}  // namespace syncertest
