// Catalog sync benchmark: a whole sync through the sync manager against the simulated community
// site (the communitysite program, in a process of its own, so that the peak memory printed is
// the sync's), first into an empty library and then again with the catalog unchanged; then a
// heavy sync in a process of its own (this program with --heavy, which runs only that): the
// same catalog with every play's text padded so that the listing holds just under the most text
// the program takes from a listing (or --listing-mib of it), synced into an empty library by the
// real desktop server's sync manager while a client asks the server for its state over its
// loopback listener 100 ms after each answer, as the page polls, and reads the catalog once
// after the sync; then synced again, unchanged, the same way. Its peak is the program's alone:
// the site and nothing else runs beside it. The "sync heavy" line is of the first heavy sync.
// Last, the same catalog without firmware served in three hostile shapes, each within the
// listing's caps and each synced the heavy way in a process of its own: one play whose tags are
// 15 M one-letter texts, a first page carrying 31 M zeros in a member nobody reads, and 2,000
// topics listing 10,000 play ids each. The "sync shapes" line has each one's peak and the
// state's p99 over all three. Then the library index read by Library::LoadIndex, each file in a
// process of its own: 128 MiB of zeros and 64 MiB of nested arrays in members nobody reads (the
// "index shapes" line), and a valid index of 220 MiB as the program writes it ("index valid").
//
//   sync_bench [--plays=2000] [--latency-ms=20] [--firmware-percent=10] [--firmware-size=2621440]
//              [--communitysite=PATH] [--library=PATH] [--keep] [--heavy] [--listing-mib=N]
//              [--only-shapes] [--shape=tags|junk|topics --shape-out=PATH]
//              [--only-index-shapes] [--index-shape=zeros|nesting|valid --index-folder=PATH --shape-out=PATH]
//
// The ideal time of a sync, per phase, from the requests the site served and the bytes the sync
// read:
//   listing, topics: every request waits for the one before  -> requests x latency
//   catalog:  pictures and avatars on the 8 catalog workers   -> requests / 8 x latency + bytes / T
//   firmware: firmware images on the 2 firmware workers       -> requests / 2 x latency + bytes / T
// where T is the loopback throughput, measured here once with one TCP stream. Writing files,
// checking images, the index writes and the site's own work count as overhead.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "index_shapes.h"
#include "desktop/http/loopback.h"
#include "desktop/server.h"
#include "flasher/device_runner.h"
#include "flasher/manager.h"
#include "library/library.h"
#include "poll_clients.h"
#include "settings/settings.h"
#include "site_process.h"
#include "syncer/site/client.h"
#include "syncer/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Settings {
  bench::SiteSettings site;
  std::string library;
  bool keep = false;
  bool heavy = false;     // only the heavy sync, in this process
  int64_t listingMiB = 0;  // the heavy listing's text; 0: just under the program's limit
  std::string shape;       // only the sync of this hostile shape, in this process
  std::string shapeOut;    // where that sync's figures go
  bool onlyShapes = false;  // only the shapes' syncs and their line
  std::string indexShape;   // only the read of this index shape, in this process
  std::string indexFolder;  // where the index shapes' libraries are
  bool onlyIndexShapes = false;  // only the index shapes' reads and their lines
};

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (bench::ParseSiteOption(a, s.site)) continue;
    auto value = [&](std::string_view key) -> const char* {
      return a.starts_with(key) && a.size() > key.size() && a[key.size()] == '=' ? argv[i] + key.size() + 1 : nullptr;
    };
    if (a == "--keep") {
      s.keep = true;
    } else if (a == "--only-shapes") {
      s.onlyShapes = true;
    } else if (a == "--only-index-shapes") {
      s.onlyIndexShapes = true;
    } else if (auto v = value("--index-shape")) {
      s.indexShape = v;
    } else if (auto v = value("--index-folder")) {
      s.indexFolder = v;
    } else if (a == "--heavy") {
      s.heavy = true;
    } else if (auto v = value("--shape")) {
      s.shape = v;
    } else if (auto v = value("--shape-out")) {
      s.shapeOut = v;
    } else if (auto v = value("--listing-mib")) {
      s.listingMiB = std::atoll(v);
    } else if (auto v = value("--library")) {
      s.library = v;
    } else {
      return false;
    }
  }
  return s.site.plays >= 0 && s.site.latencyMs >= 0 && s.listingMiB >= 0 && (!s.heavy || s.site.plays > 0);
}

// One phase as the sync went through it.
struct Phase {
  std::string name;
  double wall = 0;
  int64_t bytes = 0;
  std::map<std::string, int64_t> requests;
};

struct Run {
  double wall = 0;
  std::vector<Phase> phases;
  syncer::State end;
  std::map<std::string, int64_t> requests;
};

std::map<std::string, int64_t> minus(std::map<std::string, int64_t> a, const std::map<std::string, int64_t>& b) {
  for (auto& [k, v] : a) v -= b.count(k) ? b.at(k) : 0;
  return a;
}

int64_t sum(const std::map<std::string, int64_t>& m) {
  int64_t n = 0;
  for (const auto& [k, v] : m) n += v;
  return n;
}

// Runs one sync, watching its phase change (the site's counts are read at each change, so a
// request at the very edge of a phase may be put into its neighbour).
Run sync(syncer::Manager& m, bench::SiteProcess& site, const std::string& library) {
  Run run;
  auto before = site.Counts();
  auto start = Clock::now();
  if (auto st = m.Start(library); !st) {
    std::fprintf(stderr, "sync_bench: start: %s\n", st.error().Message().c_str());
    std::exit(1);
  }
  Phase current{"listing", 0, 0, {}};
  auto phaseStart = start;
  int64_t bytesAtStart = 0;
  auto countsAtStart = before;
  for (;;) {
    syncer::State s = m.Snapshot();
    bool over = !s.Running;
    if (std::string(syncer::Name(s.Phase)) != current.name || over) {
      auto now = Clock::now();
      auto counts = site.Counts();
      current.wall = seconds(now - phaseStart);
      current.bytes = s.BytesDone - bytesAtStart;
      current.requests = minus(counts, countsAtStart);
      run.phases.push_back(current);
      current = Phase{std::string(syncer::Name(s.Phase)), 0, 0, {}};
      phaseStart = now;
      bytesAtStart = s.BytesDone;
      countsAtStart = counts;
      if (over) {
        run.end = s;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.wall = seconds(Clock::now() - start);
  run.requests = minus(site.Counts(), before);
  return run;
}

struct Ideal {
  double total = 0;
  std::vector<double> perPhase;
};

// The ideal of each phase as the file comment defines it.
Ideal ideal(const Run& run, double latency, double throughput) {
  Ideal out;
  for (const auto& p : run.phases) {
    double t = 0;
    auto n = [&](const char* kind) { return static_cast<double>(p.requests.count(kind) ? p.requests.at(kind) : 0); };
    double sequential = n("listing") + n("topic") + n("bootstrap");
    if (p.name == "catalog") {
      t = sequential * latency + (n("picture") + n("avatar") + n("firmware")) / 8 * latency;
    } else if (p.name == "firmware") {
      t = sequential * latency + (n("picture") + n("avatar")) / 8 * latency + n("firmware") / 2 * latency;
    } else {
      t = (sequential + n("picture") + n("avatar") + n("firmware")) * latency;
    }
    t += static_cast<double>(p.bytes) / throughput;
    out.perPhase.push_back(t);
    out.total += t;
  }
  return out;
}

void table(const Run& run, const Ideal& id) {
  std::printf("  %-10s %8s %8s %9s %9s %9s %9s %9s %12s\n", "phase", "wall s", "ideal s", "listing", "topic+boot",
              "picture", "avatar", "firmware", "bytes");
  for (size_t k = 0; k < run.phases.size(); k++) {
    const auto& p = run.phases[k];
    auto n = [&](const char* kind) { return p.requests.count(kind) ? p.requests.at(kind) : 0; };
    std::printf("  %-10s %8.2f %8.2f %9lld %9lld %9lld %9lld %9lld %12lld\n", p.name.c_str(), p.wall, id.perPhase[k],
                static_cast<long long>(n("listing")), static_cast<long long>(n("topic") + n("bootstrap")),
                static_cast<long long>(n("picture")), static_cast<long long>(n("avatar")),
                static_cast<long long>(n("firmware")), static_cast<long long>(p.bytes));
  }
  std::printf("  ended %s: firmware %lld of %lld (failed %lld), %lld bytes\n", std::string(syncer::Name(run.end.Phase)).c_str(),
              static_cast<long long>(run.end.FirmwareDone), static_cast<long long>(run.end.FirmwareTotal),
              static_cast<long long>(run.end.Failed), static_cast<long long>(run.end.BytesDone));
}


// ---- the heavy sync ----

using namespace std::chrono_literals;

constexpr const char* kVersion = "0.4.1";
constexpr double kHeavyPeakTargetMiB = 1024;
constexpr double kHeavyStateP99TargetMs = 100;
constexpr auto kPollPause = 100ms;


// Asks for the state 100 ms after each answer until stopped, as the page polls while a job runs.
class StatePoller {
 public:
  StatePoller(uint16_t port, const std::string& token)
      : request_(bench::GetRequest(port, token, "/api/state")), conn_(port) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int status = 0;
        int64_t bytes = 0;
        auto t0 = Clock::now();
        bool ok = conn_.Exchange(request_, status, bytes);
        auto t1 = Clock::now();
        if (ok && status == 200) {
          nanos_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        } else {
          errors_++;
        }
        std::this_thread::sleep_until(t1 + kPollPause);
      }
    });
  }
  // Stops the polls and gives their latencies, sorted.
  std::vector<int64_t> Stop() {
    thread_.request_stop();
    thread_.join();
    std::sort(nanos_.begin(), nanos_.end());
    return nanos_;
  }
  int64_t Errors() const { return errors_; }

 private:
  const std::string request_;
  bench::Connection conn_;
  std::vector<int64_t> nanos_;
  int64_t errors_ = 0;
  std::jthread thread_;
};

// The process's peak memory in each phase of a sync, and after it: the peak starts over at every
// change of phase.
class PhasePeaks {
 public:
  struct Phase {
    std::string name;
    double peak = 0;      // MiB
    double resident = 0;  // MiB at its end
  };

  explicit PhasePeaks(const syncer::Manager& sync) {
    thread_ = std::jthread([this, &sync](std::stop_token stop) {
      std::string current = "listing";
      for (;; std::this_thread::sleep_for(5ms)) {
        const bool over = stop.stop_requested();
        syncer::State s = sync.Snapshot();
        std::string name = over ? "" : s.Running ? std::string(syncer::Name(s.Phase)) : "after";
        if (name == current) continue;
        phases_.push_back({current, bench::PeakMiB(), bench::ResidentMiB()});
        bench::ResetPeak();
        current = name;
        if (over) return;
      }
    });
  }
  std::vector<Phase> Stop() {
    thread_.request_stop();
    thread_.join();
    return phases_;
  }

 private:
  std::vector<Phase> phases_;
  std::jthread thread_;
};

// One heavy sync as the page sees it.
struct HeavyRun {
  double wall = 0;
  syncer::State end;
  std::vector<int64_t> polls;  // the state's latencies, sorted
  int64_t pollErrors = 0;
  int catalogStatus = 0;
  int64_t catalogBytes = 0;
  double catalogMs = 0;
  bool peakReset = true;
  double before = 0, peak = 0, after = 0;  // MiB
  std::vector<PhasePeaks::Phase> phases;
  bool ok() const { return end.Phase == syncer::Phase::Done && catalogStatus == 200; }
};

// A sync of the library with the state polled through it, then one catalog read.
HeavyRun heavySync(syncer::Manager& sync, desktop::Server& server, uint16_t port, const std::string& library) {
  HeavyRun run;
  run.peakReset = bench::ResetPeak();
  run.before = bench::ResidentMiB();
  StatePoller poller(port, server.Token);
  auto start = Clock::now();
  if (auto st = sync.Start(library); !st) {
    std::fprintf(stderr, "sync_bench: start: %s\n", st.error().Message().c_str());
    std::exit(1);
  }
  PhasePeaks phasePeaks(sync);
  while (sync.Running()) std::this_thread::sleep_for(20ms);
  run.wall = seconds(Clock::now() - start);
  run.end = sync.Snapshot();

  bench::Connection reader(port);
  auto t0 = Clock::now();
  if (!reader.Exchange(bench::GetRequest(port, server.Token, "/api/catalog"), run.catalogStatus, run.catalogBytes)) {
    run.catalogStatus = 0;
  }
  run.catalogMs = seconds(Clock::now() - t0) * 1e3;
  run.polls = poller.Stop();
  run.pollErrors = poller.Errors();
  run.phases = phasePeaks.Stop();
  for (const auto& p : run.phases) run.peak = std::max(run.peak, p.peak);
  run.after = bench::ResidentMiB();
  return run;
}

void printHeavy(const char* name, const HeavyRun& r) {
  std::printf("  %s: ended %s in %.2f s (%s), firmware %lld of %lld\n", name,
              std::string(syncer::Name(r.end.Phase)).c_str(), r.wall, r.end.Error.empty() ? "no error" : r.end.Error.c_str(),
              static_cast<long long>(r.end.FirmwareDone), static_cast<long long>(r.end.FirmwareTotal));
  std::printf("    state: %zu answers, %lld errors, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", r.polls.size(),
              static_cast<long long>(r.pollErrors), bench::PercentileMs(r.polls, 0.5),
              bench::PercentileMs(r.polls, 0.99), bench::PercentileMs(r.polls, 1.0));
  std::printf("    catalog: status %d, %.1f MiB in %.1f ms\n", r.catalogStatus,
              static_cast<double>(r.catalogBytes) / 1048576.0, r.catalogMs);
  std::printf("    memory: resident %.1f MiB before, peak %.1f MiB%s, resident %.1f MiB after the catalog read\n",
              r.before, r.peak, r.peakReset ? "" : " (since the process began: could not reset)", r.after);
  std::string byPhase;
  for (const auto& p : r.phases) byPhase += fmt::format(" {} {:.0f} ({:.0f}),", p.name, p.peak, p.resident);
  if (!byPhase.empty()) byPhase.pop_back();
  std::printf("    peak by phase, MiB (resident at its end):%s\n", byPhase.c_str());
  std::fflush(stdout);
}

// The program as the heavy and the shape syncs run it: the site in its own process, and the real
// desktop server with its sync manager and loopback listener over a library in a work folder.
struct ProgramRig {
  std::unique_ptr<bench::WorkDir> workDir;
  std::string library;
  bench::SiteProcess site;
  std::unique_ptr<settings::Store> store;
  std::shared_ptr<syncer::Client> client;
  std::unique_ptr<syncer::Manager> sync;
  std::unique_ptr<flasher::Manager> flash;
  std::unique_ptr<desktop::Server> server;
  std::unique_ptr<desktop::Loopback> listener;

  // False, with the reason on standard error, when any part did not come up.
  bool Start(const bench::SiteSettings& siteSettings, const char* workName, bool keep) {
    workDir = std::make_unique<bench::WorkDir>(workName, keep);
    const std::string& work = workDir->Path();
    library = work + "/library";
    const std::string stateDir = work + "/state";
    if (!site.Start(siteSettings)) {
      std::fprintf(stderr, "sync_bench: cannot start %s\n", siteSettings.exe.c_str());
      return false;
    }
    auto opened = settings::Open(stateDir);
    if (!opened) {
      std::fprintf(stderr, "sync_bench: settings: %s\n", opened.error().Message().c_str());
      return false;
    }
    store = std::move(*opened);
    if (auto r = store->Update([&](settings::Settings& s) { s.LibraryDir = library; }); !r.Status) {
      std::fprintf(stderr, "sync_bench: settings: %s\n", r.Status.error().Message().c_str());
      return false;
    }
    client = std::make_shared<syncer::Client>(syncer::NewClient(site.Origin(), kVersion));
    sync = syncer::New(client);
    flash = flasher::New(flasher::NewDeviceRunner());
    server = desktop::New({.Settings = *store, .Sync = *sync, .Flash = *flash, .Worker = {}},
                          {.Version = kVersion, .StateDir = stateDir});
    auto started = desktop::Loopback::Start(0, server->LoopbackService());
    if (!started) {
      std::fprintf(stderr, "sync_bench: %s\n", started.error().Message().c_str());
      return false;
    }
    listener = std::move(*started);
    client->AvoidPort(listener->Port());
    return true;
  }
};

int heavyMain(const Settings& settings) {
  const auto cap = static_cast<int64_t>(syncer::kMaxListedBytes);
  const int64_t listing = settings.listingMiB > 0 ? settings.listingMiB << 20 : cap;
  bench::SiteSettings siteSettings = settings.site;
  siteSettings.playBytes = listing / siteSettings.plays - 1;  // the listing stays just under it
  const double listingMiB = static_cast<double>(siteSettings.playBytes * siteSettings.plays) / 1048576.0;

  ProgramRig rig;
  if (!rig.Start(siteSettings, "ovelio-sync-heavy", settings.keep)) return 1;
  const std::string& library = rig.library;
  std::printf("heavy: %d plays of %lld bytes of text each, listing %.1f MiB (the program takes at most %lld MiB)\n",
              siteSettings.plays, static_cast<long long>(siteSettings.playBytes), listingMiB,
              static_cast<long long>(cap >> 20));
  std::printf("  library: %s%s\n", library.c_str(), settings.keep ? " (kept)" : "");
  std::printf("  machine: %u cores, load average %s at the start\n", std::thread::hardware_concurrency(),
              bench::LoadAverage().c_str());
  std::fflush(stdout);

  const HeavyRun first = heavySync(*rig.sync, *rig.server, rig.listener->Port(), library);
  printHeavy("first sync, into an empty library", first);
  const HeavyRun again = heavySync(*rig.sync, *rig.server, rig.listener->Port(), library);
  printHeavy("second sync, catalog unchanged", again);
  std::printf("  machine: load average %s at the end; targets: peak under %.0f MiB, state p99 under %.0f ms\n",
              bench::LoadAverage().c_str(), kHeavyPeakTargetMiB, kHeavyStateP99TargetMs);
  std::printf("sync heavy: listing %.1f MiB, peak %.1f MiB, state p99 %.2f ms\n", listingMiB, first.peak,
              bench::PercentileMs(first.polls, 0.99));
  std::fflush(stdout);
  return first.ok() && again.ok() ? 0 : 1;
}

// ---- hostile shapes within the listing's caps ----

// The shapes the site serves, in the order of the "sync shapes" line.
constexpr const char* kShapes[] = {"tags", "junk", "topics"};

// One sync of a catalog the site serves in a hostile shape, into an empty library, with the state
// polled through it and the catalog read after it. Its peak and the state's latencies go to
// settings.shapeOut: the peak in MiB on the first line, the latencies in nanoseconds on the second.
int shapeMain(const Settings& settings) {
  bench::SiteSettings siteSettings = settings.site;
  siteSettings.shape = settings.shape;
  siteSettings.firmwarePercent = 0;  // the shapes are in the listing; no firmware to wait for
  ProgramRig rig;
  if (!rig.Start(siteSettings, "ovelio-sync-shape", settings.keep)) return 1;
  std::printf("shape %s: %d plays; machine load average %s at the start\n", settings.shape.c_str(),
              siteSettings.plays, bench::LoadAverage().c_str());
  std::fflush(stdout);
  const HeavyRun run = heavySync(*rig.sync, *rig.server, rig.listener->Port(), rig.library);
  printHeavy("sync into an empty library", run);
  std::error_code ec;
  const auto indexBytes = fs::file_size(library::Library{rig.library}.IndexPath(), ec);
  std::printf("    index: %s; load average %s at the end\n",
              ec ? "none" : fmt::format("{:.1f} MiB", static_cast<double>(indexBytes) / 1048576.0).c_str(),
              bench::LoadAverage().c_str());
  std::fflush(stdout);
  FILE* out = std::fopen(settings.shapeOut.c_str(), "w");
  if (!out) return 1;
  std::fprintf(out, "%.1f\n", run.peak);
  for (int64_t ns : run.polls) std::fprintf(out, "%lld ", static_cast<long long>(ns));
  std::fprintf(out, "\n");
  std::fclose(out);
  return 0;
}

// This program again with these options first and the same options after; false when it failed.
bool runAgain(int argc, char** argv, const std::vector<std::string>& first) {
  std::vector<std::string> args = {argv[0]};
  args.insert(args.end(), first.begin(), first.end());
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execv("/proc/self/exe", raw.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each shape's sync in a process of its own, so that each peak is its own; then the line.
bool runShapes(int argc, char** argv) {
  std::vector<double> peaks;
  std::vector<int64_t> polls;
  bool ok = true;
  for (const char* shape : kShapes) {
    const bench::WorkDir outDir("ovelio-sync-shape-out", false);
    const std::string outPath = outDir.Path() + "/figures";
    double peak = 0;
    if (runAgain(argc, argv, {fmt::format("--shape={}", shape), "--shape-out=" + outPath})) {
      std::ifstream in(outPath);
      in >> peak;
      for (int64_t ns = 0; in >> ns;) polls.push_back(ns);
    } else {
      ok = false;
    }
    peaks.push_back(peak);
  }
  std::sort(polls.begin(), polls.end());
  std::printf("sync shapes: tags %.1f MiB, junk %.1f MiB, topics %.1f MiB, state p99 %.2f ms\n", peaks[0], peaks[1],
              peaks[2], bench::PercentileMs(polls, 0.99));
  std::fflush(stdout);
  return ok;
}

// Each index shape written here, then read in a process of its own; then the lines.
bool runIndexShapes(int argc, char** argv) {
  const bench::WorkDir folder("ovelio-index-shapes", false);
  std::printf("index shapes: machine load average %s at the start\n", bench::LoadAverage().c_str());
  std::vector<double> peaks, sizes;
  bool ok = true;
  for (const auto& shape : bench::kIndexShapes) {
    const std::string outPath = folder.Path() + "/figures-" + shape;
    double peak = 0, size = 0;
    if (bench::WriteIndexShape(shape, folder.Path()) &&
        runAgain(argc, argv,
                 {"--index-shape=" + shape, "--index-folder=" + folder.Path(), "--shape-out=" + outPath})) {
      std::ifstream in(outPath);
      in >> peak >> size;
    } else {
      ok = false;
    }
    std::error_code ec;
    fs::remove_all(fs::path(folder.Path()) / shape, ec);
    peaks.push_back(peak);
    sizes.push_back(size);
  }
  std::printf("  load average %s at the end; target: each peak at most 4 x the file's size + 64 MiB\n",
              bench::LoadAverage().c_str());
  std::printf("index shapes: zeros %.1f MiB, nesting %.1f MiB\n", peaks[0], peaks[1]);
  std::printf("index valid: %.1f MiB, peak %.1f MiB\n", sizes[2], peaks[2]);
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::fputs(
        "usage: sync_bench [--plays=N] [--latency-ms=N] [--firmware-percent=N] [--firmware-size=BYTES]\n"
        "                  [--communitysite=PATH] [--library=PATH] [--keep] [--heavy] [--listing-mib=N]\n"
        "                  [--only-shapes] [--shape=tags|junk|topics --shape-out=PATH]\n"
        "                  [--only-index-shapes] [--index-shape=zeros|nesting|valid --index-folder=PATH "
        "--shape-out=PATH]\n",
        stderr);
    return 2;
  }
  if (settings.site.exe.empty()) settings.site.exe = bench::DefaultSite(argv[0]);
  std::signal(SIGPIPE, SIG_IGN);
  if (!settings.indexShape.empty()) {
    return bench::ReadIndexShape(settings.indexShape, settings.indexFolder, settings.shapeOut);
  }
  if (settings.onlyIndexShapes) return runIndexShapes(argc, argv) ? 0 : 1;
  if (!settings.shape.empty()) return shapeMain(settings);
  if (settings.heavy) return heavyMain(settings);
  if (settings.onlyShapes) return runShapes(argc, argv) ? 0 : 1;

  const double throughput = bench::LoopbackThroughput();
  std::printf("loopback: %.2f GB/s through one TCP stream\n", throughput / 1e9);

  bench::SiteProcess site;
  if (!site.Start(settings.site)) {
    std::fprintf(stderr, "sync_bench: cannot start %s\n", settings.site.exe.c_str());
    return 1;
  }
  std::string library = settings.library;
  if (library.empty()) {
    std::string t = (fs::temp_directory_path() / "ovelio-sync-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) return 1;
    library = t + "/library";
  }
  std::printf("site: %s, %d plays, %d ms per request, firmware for %d%% of %lld bytes\n", site.Origin().c_str(),
              settings.site.plays, settings.site.latencyMs, settings.site.firmwarePercent,
              static_cast<long long>(settings.site.firmwareSize));
  std::printf("library: %s\n", library.c_str());
  std::printf(
      "ideal = per phase: listing and topic requests x latency (one after the other) + catalog requests / 8 x "
      "latency + firmware requests / 2 x latency + bytes / loopback throughput\n");

  auto client = std::make_shared<syncer::Client>(syncer::NewClient(site.Origin(), "0.4.1"));
  syncer::Manager manager(client);
  const double latency = settings.site.latencyMs / 1000.0;

  bench::ResetPeak();
  Run first = sync(manager, site, library);
  Ideal firstIdeal = ideal(first, latency, throughput);
  const double peak = bench::PeakMiB();
  std::printf("first sync, into an empty library:\n");
  table(first, firstIdeal);

  Run again = sync(manager, site, library);
  Ideal againIdeal = ideal(again, latency, throughput);
  std::printf("second sync, catalog unchanged:\n");
  table(again, againIdeal);

  // The same second sync on tmpfs: a copy of the synced library, so that it finds what the
  // disk's second sync found.
  std::string shm = "/dev/shm/ovelio-sync-bench-XXXXXX";
  if (!::mkdtemp(shm.data())) {
    std::fprintf(stderr, "sync_bench: cannot make a folder in /dev/shm\n");
    return 1;
  }
  const std::string shmLibrary = shm + "/library";
  std::error_code copyErr;
  fs::copy(library, shmLibrary, fs::copy_options::recursive, copyErr);
  if (copyErr) {
    std::fprintf(stderr, "sync_bench: copy into %s: %s\n", shm.c_str(), copyErr.message().c_str());
    fs::remove_all(shm, copyErr);
    return 1;
  }
  Run onTmpfs = sync(manager, site, shmLibrary);
  Ideal onTmpfsIdeal = ideal(onTmpfs, latency, throughput);
  std::printf("second sync again, library on tmpfs (%s):\n", shmLibrary.c_str());
  table(onTmpfs, onTmpfsIdeal);
  {
    std::error_code ec;
    fs::remove_all(shm, ec);
  }

  if (!settings.keep) {
    std::error_code ec;
    fs::remove_all(settings.library.empty() ? fs::path(library).parent_path() : fs::path(library), ec);
  }
  auto n = [](const Run& r, const char* kind) {
    return static_cast<long long>(r.requests.count(kind) ? r.requests.at(kind) : 0);
  };
  std::printf("sync first: wall %.2f s, ideal %.2f s, ratio %.2f, requests %lld, peak %.1f MiB\n", first.wall,
              firstIdeal.total, first.wall / firstIdeal.total, static_cast<long long>(sum(first.requests)), peak);
  std::printf("sync again: wall %.2f s, requests %lld, pictures %lld, firmware %lld\n", again.wall,
              static_cast<long long>(sum(again.requests)), n(again, "picture"), n(again, "firmware"));
  std::printf("sync again tmpfs: wall %.2f s, requests %lld, pictures %lld, firmware %lld, disk / tmpfs %.2f\n",
              onTmpfs.wall, static_cast<long long>(sum(onTmpfs.requests)), n(onTmpfs, "picture"),
              n(onTmpfs, "firmware"), again.wall / onTmpfs.wall);
  const bool heavyRan = runAgain(argc, argv, {"--heavy"});
  const bool shapesRan = runShapes(argc, argv);
  const bool indexShapesRan = runIndexShapes(argc, argv);
  return first.end.Phase == syncer::Phase::Done && again.end.Phase == syncer::Phase::Done &&
                 onTmpfs.end.Phase == syncer::Phase::Done && heavyRan && shapesRan && indexShapesRan
             ? 0
             : 1;
}
