// Catalog sync benchmark: a whole sync through the sync manager against the simulated community
// site (the communitysite program, in a process of its own, so that the peak memory printed is
// the sync's), first into an empty library and then again with the catalog unchanged.
//
//   sync_bench [--plays=2000] [--latency-ms=20] [--firmware-percent=10] [--firmware-size=2621440]
//              [--communitysite=PATH] [--library=PATH] [--keep]
//
// The ideal time of a sync, per phase, from the requests the site served and the bytes the sync
// read:
//   listing, topics: every request waits for the one before  -> requests x latency
//   catalog:  pictures and avatars on the 8 catalog workers   -> requests / 8 x latency + bytes / T
//   firmware: firmware images on the 2 firmware workers       -> requests / 2 x latency + bytes / T
// where T is the loopback throughput, measured here once with one TCP stream. Writing files,
// checking images, the index writes and the site's own work count as overhead.
#include <stdlib.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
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
    } else if (auto v = value("--library")) {
      s.library = v;
    } else {
      return false;
    }
  }
  return s.site.plays >= 0 && s.site.latencyMs >= 0;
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

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::fputs(
        "usage: sync_bench [--plays=N] [--latency-ms=N] [--firmware-percent=N] [--firmware-size=BYTES]\n"
        "                  [--communitysite=PATH] [--library=PATH] [--keep]\n",
        stderr);
    return 2;
  }
  if (settings.site.exe.empty()) settings.site.exe = bench::DefaultSite(argv[0]);
  std::signal(SIGPIPE, SIG_IGN);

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
  return first.end.Phase == syncer::Phase::Done && again.end.Phase == syncer::Phase::Done &&
                 onTmpfs.end.Phase == syncer::Phase::Done
             ? 0
             : 1;
}
