#include "library_runs.h"

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "desktop/http/loopback.h"
#include "desktop/server.h"
#include "flasher/device_runner.h"
#include "flasher/manager.h"
#include "library/library.h"
#include "poll_clients.h"
#include "poller_process.h"
#include "settings/settings.h"
#include "syncer/manager.h"
#include "syncer/site/client.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kVersion = "0.4.1";
constexpr double kPollTargetMs = 250;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A desktop server of its own over fresh managers (a site nobody answers at, no gadget), on the
// loopback listener, with its reads of an index counted.
class BenchServer {
  struct Made {};  // only Make makes one

 public:
  explicit BenchServer(Made) {}
  static std::unique_ptr<BenchServer> Make(const std::string& work, const std::string& name, const std::string& library) {
    auto s = std::make_unique<BenchServer>(Made{});
    const std::string stateDir = work + "/" + name + "-state";
    auto opened = settings::Open(stateDir);
    if (!opened) {
      std::fprintf(stderr, "server_bench: %s: %s\n", name.c_str(), opened.error().Message().c_str());
      return nullptr;
    }
    s->store_ = std::move(*opened);
    auto updated = s->store_->Update([&](settings::Settings& st) {
      st.LibraryDir = library;
      st.BackupDir = work + "/" + name + "-backups";
    });
    if (!updated.Status) {
      std::fprintf(stderr, "server_bench: %s: %s\n", name.c_str(), updated.Status.error().Message().c_str());
      return nullptr;
    }
    s->sync_ = syncer::New(std::make_shared<syncer::Client>(syncer::NewClient("http://127.0.0.1:9", kVersion)));
    s->flash_ = flasher::New(flasher::NewDeviceRunner());
    s->server_ = desktop::New({.Settings = *s->store_, .Sync = *s->sync_, .Flash = *s->flash_, .Worker = {}},
                              {.Version = kVersion,
                               .StateDir = stateDir,
                               .ReadIndex = [reads = s->reads_](const library::Library& lib) {
                                 reads->fetch_add(1);
                                 return lib.LoadIndex();
                               }});
    auto listener = desktop::Loopback::Start(0, s->server_->LoopbackService());
    if (!listener) {
      std::fprintf(stderr, "server_bench: %s: %s\n", name.c_str(), listener.error().Message().c_str());
      return nullptr;
    }
    s->listener_ = std::move(*listener);
    return s;
  }

  desktop::Server& Server() { return *server_; }
  uint16_t Port() const { return listener_->Port(); }
  const std::string& Token() const { return server_->Token; }
  // Reads of an index begun so far.
  int64_t Reads() const { return reads_->load(); }

  // POST library/set switching to dir, on a kept-alive connection: the status, 0 without one.
  int Switch(Connection& conn, const std::string& dir) {
    std::string body = fmt::format(R"({{"dir":"{}","mode":"switch"}})", dir);
    std::string request = fmt::format(
        "POST /api/library/set HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Vezed-Token: {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        Port(), Token(), body.size(), body);
    int status = 0;
    int64_t bytes = 0;
    bool ok = (conn.connects > 0 || conn.Open()) && conn.Exchange(request, status, bytes);
    return ok ? status : 0;
  }

  // A client of the API on a connection of its own, kept alive.
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", Port());
    c->set_keep_alive(true);
    c->set_read_timeout(300, 0);
    c->set_default_headers({{"X-Vezed-Token", Token()}});
    return c;
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> reads_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<syncer::Manager> sync_;
  std::unique_ptr<flasher::Manager> flash_;
  std::unique_ptr<desktop::Server> server_;
  std::unique_ptr<desktop::Loopback> listener_;  // last: it goes first
};

// One answer: its status (0: none) and how long it took.
struct Answer {
  int status = 0;
  double ms = 0;
};

Answer timedGet(httplib::Client& c, const std::string& path) {
  auto t0 = Clock::now();
  auto r = c.Get(path);
  return {r ? r->status : 0, millis(Clock::now() - t0)};
}

// A state request on a connection of its own, as a page opened now asks it.
Answer freshState(const BenchServer& s) {
  httplib::Client c("127.0.0.1", s.Port());
  c.set_read_timeout(300, 0);
  c.set_default_headers({{"X-Vezed-Token", s.Token()}});
  return timedGet(c, "/api/state");
}

// State requests on connections of their own, one every spacing, as pages opened meanwhile ask
// for it; each new connection may go to any of the listener's threads.
std::vector<Answer> freshStates(const BenchServer& s, int count, std::chrono::milliseconds spacing) {
  std::vector<Answer> got(static_cast<size_t>(count));
  std::vector<std::jthread> askers;
  for (int i = 0; i < count; i++) {
    askers.emplace_back([&, i] {
      std::this_thread::sleep_for(spacing * i);
      got[static_cast<size_t>(i)] = freshState(s);
    });
  }
  askers.clear();
  return got;
}

// The page's own flow: the state every 200 ms (every 150 ms while it says the library is being
// read), and the catalog whenever the state's library changes, until it answers.
class PageFlow {
 public:
  explicit PageFlow(const BenchServer& s) : state_(s.Client()), catalog_(s.Client()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Answer> Catalogs() {
    std::lock_guard lock(mu_);
    return catalogs_;
  }
  // The folder whose library the page shows.
  std::string Shows() {
    std::lock_guard lock(mu_);
    return shows_;
  }

 private:
  void run(std::stop_token stop) {
    std::string shown;  // the library whose catalog the page holds
    while (!stop.stop_requested()) {
      bool loading = false;
      if (auto r = state_->Get("/api/state"); r && r->status == 200) {
        auto lib = nlohmann::json::parse(r->body, nullptr, false)["library"];
        loading = lib.value("loading", false);
        std::string key = fmt::format("{}|{}|{}", lib.value("dir", ""), lib.value("hasIndex", false), lib.value("syncedAt", ""));
        if (!loading && key != shown) {
          Answer a;
          if (lib.value("hasIndex", false)) a = timedGet(*catalog_, "/api/catalog");
          std::lock_guard lock(mu_);
          if (a.status != 0) catalogs_.push_back(a);
          if (a.status == 200 || !lib.value("hasIndex", false)) {
            shown = key;
            shows_ = lib.value("dir", "");
          }
        }
      }
      std::unique_lock lock(mu_);
      pause_.wait_for(lock, stop, loading ? 150ms : 200ms, [] { return false; });
    }
  }

  std::unique_ptr<httplib::Client> state_, catalog_;
  std::mutex mu_;
  std::condition_variable_any pause_;  // between polls; the stop ends it
  std::vector<Answer> catalogs_;
  std::string shows_;
  std::jthread thread_;
};

std::string answers(const std::vector<Answer>& list) {
  std::string out;
  for (const auto& a : list) out += fmt::format("{}{} in {:.0f} ms", out.empty() ? "" : ", ", a.status, a.ms);
  return out.empty() ? "none" : out;
}

double slowest(const std::vector<Answer>& list) {
  double m = 0;
  for (const auto& a : list) m = std::max(m, a.ms);
  return m;
}

// ---- switches ----

constexpr int kSwitchClients = 32;
constexpr int kSwitchPollMs = 50;
constexpr int kSwitches = 6;
constexpr auto kBetweenSwitches = 1500ms;

// ---- switch back ----

constexpr int kLargePlays = 2000;
constexpr size_t kLargeText = 115'000;  // per play: an index of about 220 MiB
constexpr int kReloadCatalogRequests = 10;
constexpr int kFreshStates = 8;  // at each step

}  // namespace

uintmax_t WritePaddedIndex(const std::string& dir, int plays, size_t textBytes) {
  library::Index index;
  index.Origin = "https://example.invalid";
  index.SyncedAt = util::Time::Now();
  index.Complete = true;
  std::string filler;
  for (int line = 0; filler.size() < textBytes / 4; line++) filler += fmt::format("Line {} of a long text. ", line);
  for (int i = 1; i <= plays; i++) {
    library::Play p;
    p.ID = i;
    p.Slug = fmt::format("play-{}", i);
    p.Title = {.Zh = fmt::format("玩法 {}", i), .En = fmt::format("Play {}", i)};
    p.Description = {.Zh = filler, .En = filler};
    p.Instructions = {.Zh = filler, .En = filler};
    p.Category = "games";
    p.Ready = i % 3 == 0;
    p.Downloadable = true;
    p.Firmware = {.Size = 1024, .SHA256 = std::string(64, 'a'), .Format = "esp-merged-0x0"};
    index.Vezed.push_back(std::move(p));
  }
  if (auto saved = library::Library{dir}.SaveIndex(index); !saved) {
    std::fprintf(stderr, "server_bench: %s: %s\n", dir.c_str(), saved.error().Message().c_str());
    return 0;
  }
  std::error_code ec;
  auto size = fs::file_size(fs::path(dir) / "index.json", ec);
  return ec ? 0 : size;
}

// A server of its own over a large and a small library, the large one loaded as start-up loads
// it; the state polled every 50 ms by 32 kept-alive connections while POST library/set switches
// between the two, as the page does.
bool RunSwitches(const std::string& work) {
  const std::string big = work + "/switch-big", small = work + "/switch-small";
  const uintmax_t bigIndex = WritePaddedIndex(big, 2000, 28'000);
  if (bigIndex == 0 || WritePaddedIndex(small, 5, 1'000) == 0) return false;
  auto s = BenchServer::Make(work, "switch", big);
  if (!s) return false;
  s->Server().Invalidate();
  const int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kBetweenSwitches * (kSwitches + 1)).count()) + 1;
  PollerProcess pollers;
  if (!pollers.Start(s->Port(), s->Token(), kSwitchClients, secs, false, kSwitchPollMs)) {
    std::fprintf(stderr, "server_bench: switch: the pollers did not start\n");
    return false;
  }
  std::vector<double> switchMs;
  int switchErrors = 0;
  std::jthread switcher([&] {
    Connection conn(s->Port());
    std::this_thread::sleep_for(kBetweenSwitches / 2);
    for (int i = 0; i < kSwitches; i++) {
      auto t0 = Clock::now();
      int status = s->Switch(conn, i % 2 == 0 ? small : big);
      switchMs.push_back(millis(Clock::now() - t0));
      if (status != 200) switchErrors++;
      std::this_thread::sleep_until(t0 + kBetweenSwitches);
    }
  });
  auto figures = pollers.Run();
  switcher.join();
  if (!figures) {
    std::fprintf(stderr, "server_bench: switch: the pollers gave no figures\n");
    return false;
  }
  auto state = PathOf(*figures, "/api/state");
  double switchMax = switchMs.empty() ? 0 : *std::max_element(switchMs.begin(), switchMs.end());
  std::printf("switch run: %d kept-alive connections ask for the state every %d ms while the library is switched %d "
              "times between %d plays (index %.1f MiB) and 5 plays; load average %s\n",
              kSwitchClients, kSwitchPollMs, kSwitches, 2000, static_cast<double>(bigIndex) / (1 << 20),
              LoadAverage().c_str());
  std::string each;
  for (double ms : switchMs) each += fmt::format("{}{:.1f}", each.empty() ? "" : ", ", ms);
  std::printf("  switches answered in %s ms (small, large in turn), %d errors\n", each.c_str(), switchErrors);
  bool met = state && state->errors == 0 && state->max <= kPollTargetMs && switchErrors == 0;
  std::printf("target: every poll within %.0f ms: %s\n", kPollTargetMs, met ? "met" : "missed");
  std::printf("server switch: polls %lld, errors %lld, p50 %.2f ms, p99 %.2f ms, max %.2f ms, switch max %.1f ms\n",
              static_cast<long long>(state ? state->requests : 0), static_cast<long long>(state ? state->errors : 0),
              state ? state->p50 : 0, state ? state->p99 : 0, state ? state->max : 0, switchMax);
  return true;
}

bool RunSwitchBack(const std::string& work) {
  const std::string big = work + "/back-big", small = work + "/back-small";
  const uintmax_t bigIndex = WritePaddedIndex(big, kLargePlays, kLargeText);
  if (bigIndex == 0 || WritePaddedIndex(small, 5, 1'000) == 0) return false;
  auto s = BenchServer::Make(work, "back", big);
  if (!s) return false;
  desktop::Server& server = s->Server();
  auto t0 = Clock::now();
  server.Invalidate();  // the large library, read as start-up reads it
  const double firstRead = seconds(Clock::now() - t0);
  // The steps: the large catalog shown, the switches, the index read again twice.
  const int secs = static_cast<int>(std::ceil(4 * firstRead)) + 20;

  PollerProcess pollers;
  if (!pollers.Start(s->Port(), s->Token(), kSwitchClients, secs, false, kSwitchPollMs)) {
    std::fprintf(stderr, "server_bench: switch back: the pollers did not start\n");
    return false;
  }
  PageFlow page(*s);
  std::vector<Answer> switches, fresh, reloadCatalogs;
  double backRead = 0;
  bool drove = false;
  double steps = 0;
  const auto begun = Clock::now();
  std::jthread driver([&] {
    Connection conn(s->Port());
    // The page shows the large library; then the small one, switched to.
    if (!WaitFor([&] { return page.Shows() == big; }, 300s)) return;
    auto at = Clock::now();
    switches.push_back({s->Switch(conn, small), millis(Clock::now() - at)});
    if (!WaitFor([&] { return page.Shows() == small; }, 300s)) return;
    // Back to the large one: its index is read again, while the page follows its own flow.
    const uint64_t encodes = server.CatalogEncodes();
    at = Clock::now();
    switches.push_back({s->Switch(conn, big), millis(Clock::now() - at)});
    std::this_thread::sleep_for(300ms);
    for (const auto& a : freshStates(*s, kFreshStates, 100ms)) fresh.push_back(a);
    if (!WaitFor([&] { return server.CatalogEncodes() > encodes; }, 300s)) return;
    backRead = seconds(Clock::now() - at);
    if (!WaitFor([&] { return page.Shows() == big; }, 300s)) return;
    // Read again, as a sync's index write has it read; ten catalog requests meanwhile, each on
    // a connection of its own, and then fresh state requests.
    const int64_t reads = s->Reads();
    std::jthread reload([&] { server.Invalidate(); });
    if (!WaitFor([&] { return s->Reads() > reads; }, 60s)) return;
    std::vector<Answer> got(kReloadCatalogRequests);
    {
      std::vector<std::jthread> askers;
      for (int i = 0; i < kReloadCatalogRequests; i++) {
        askers.emplace_back([&, i] {
          httplib::Client c("127.0.0.1", s->Port());
          c.set_read_timeout(300, 0);
          c.set_default_headers({{"X-Vezed-Token", s->Token()}});
          got[static_cast<size_t>(i)] = timedGet(c, "/api/catalog");
        });
      }
      std::this_thread::sleep_for(300ms);
      for (const auto& a : freshStates(*s, kFreshStates, 100ms)) fresh.push_back(a);
    }
    reloadCatalogs = std::move(got);
    drove = true;
    steps = seconds(Clock::now() - begun);
  });
  auto figures = pollers.Run();
  driver.join();
  page.Stop();
  if (!figures || !drove) {
    std::fprintf(stderr, "server_bench: switch back: %s\n", figures ? "the steps did not end" : "the pollers gave no figures");
    return false;
  }
  auto state = PathOf(*figures, "/api/state");
  const double freshMax = slowest(fresh);
  const auto pageCatalogs = page.Catalogs();
  std::printf("switch back run: a library of %d plays (index %.1f MiB, first read in %.1f s) switched to one of 5 plays "
              "and back, while %d kept-alive connections ask for the state every %d ms and a client follows the "
              "page's flow; load average %s\n",
              kLargePlays, static_cast<double>(bigIndex) / (1 << 20), firstRead, kSwitchClients, kSwitchPollMs,
              LoadAverage().c_str());
  std::printf("  switches answered: %s; the large index read again in %.1f s\n", answers(switches).c_str(), backRead);
  std::printf("  the page's catalog requests: %s\n", answers(pageCatalogs).c_str());
  std::printf("  while it is read again: %d catalog requests answered %s\n", kReloadCatalogRequests,
              answers(reloadCatalogs).c_str());
  std::printf("  fresh state requests: %s\n", answers(fresh).c_str());
  std::printf("  the steps took %.1f s of the pollers' %d s\n", steps, secs);
  if (state) {
    std::printf("  /api/state     %8lld answers, %lld errors, p50 %7.3f ms, p99 %7.3f ms, max %7.3f ms\n",
                static_cast<long long>(state->requests), static_cast<long long>(state->errors), state->p50, state->p99,
                state->max);
  }
  const bool freshAnswered = std::ranges::all_of(fresh, [](const Answer& a) { return a.status == 200; });
  bool met = state && state->errors == 0 && state->max <= kPollTargetMs && freshMax <= kPollTargetMs && freshAnswered;
  std::printf("target: every poll and every fresh state request within %.0f ms: %s\n", kPollTargetMs, met ? "met" : "missed");
  std::printf("switch back: polls max %.0f ms, fresh state %.0f ms\n", state ? state->max : 0, freshMax);
  return true;
}

bool RunBrokenIndex(const std::string& work) {
  constexpr int kWindowSeconds = 40;
  constexpr int kPollMs = 4000;
  constexpr double kTargetCPU = 4;
  const std::string broken = work + "/broken", small = work + "/broken-small";
  const uintmax_t size = WritePaddedIndex(broken, kLargePlays, kLargeText);
  if (size == 0 || WritePaddedIndex(small, 5, 1'000) == 0) return false;
  std::error_code ec;
  fs::resize_file(fs::path(broken) / "index.json", size - 2, ec);
  if (ec) {
    std::fprintf(stderr, "server_bench: broken index: %s\n", ec.message().c_str());
    return false;
  }
  auto s = BenchServer::Make(work, "broken", small);
  if (!s) return false;
  s->Server().Invalidate();
  PollerProcess pollers;
  if (!pollers.Start(s->Port(), s->Token(), 1, kWindowSeconds, false, kPollMs)) {
    std::fprintf(stderr, "server_bench: broken index: the poller did not start\n");
    return false;
  }
  Connection conn(s->Port());
  const int64_t reads = s->Reads();
  const double cpu = CPUSeconds();
  const int status = s->Switch(conn, broken);  // the user opens the folder
  auto figures = pollers.Run();
  const double used = CPUSeconds() - cpu;
  const int64_t read = s->Reads() - reads;
  if (!figures || status != 200) {
    std::fprintf(stderr, "server_bench: broken index: %s\n", status != 200 ? "the switch failed" : "the poller gave no figures");
    return false;
  }
  auto state = PathOf(*figures, "/api/state");
  std::printf("broken index run: an index of %.1f MiB cut short by two bytes, opened, then the state asked for every "
              "%d ms for %d s on a kept-alive connection; load average %s\n",
              static_cast<double>(size - 2) / (1 << 20), kPollMs, kWindowSeconds, LoadAverage().c_str());
  if (state) {
    std::printf("  /api/state %lld answers, %lld errors, max %.1f ms\n", static_cast<long long>(state->requests),
                static_cast<long long>(state->errors), state->max);
  }
  std::printf("target: under %.0f CPU-seconds in %d s: %s\n", kTargetCPU, kWindowSeconds, used < kTargetCPU ? "met" : "missed");
  std::printf("broken index: cpu %.1f s in %d s, index reads %lld\n", used, kWindowSeconds, static_cast<long long>(read));
  return true;
}

}  // namespace bench
