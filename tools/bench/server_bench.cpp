// Desktop server benchmark: the real desktop server over real settings, sync and device job
// managers, on the real loopback listener, polled by 16 kept-alive connections asking in turn
// for GET /api/state and GET /api/catalog as fast as the answers come, for 10 s: once idle, and
// once while a catalog sync and a full-flash backup run; then under abuse: 4 clients asking for
// the state on a new connection each time, while another process holds 1000 silent
// connections and 64 that dribble a header byte every 2 s (opening each again when the server
// ends it), and afterwards floods a gibibyte of header bytes (one endless line, or endless
// short lines) through 8 connections at a time; last, it opens 1000 more connections that each
// send a 2 MiB body with a wrong Host short of its last byte and hold it, while fresh clients
// again ask for the state; and then 100 that each send the API, with the token, a chunked body
// of one-byte chunks as long as the API reads, and never end it. Last under abuse, once those
// connections are closed: 4000 connections (the listener holds 4096 at most) that each send the
// API, with the token, a body of 1 MiB 4 KiB at a time to each in turn, so that all the bodies
// grow together toward what the listener holds at most (64 MiB), never sending the last byte;
// once they are closed, 20 POSTs to the API on fresh connections must each answer 200.
//
//   server_bench [--plays=2000] [--latency-ms=2] [--firmware-percent=10] [--firmware-size=262144]
//                [--clients=16] [--seconds=10] [--communitysite=PATH] [--simgadget=PATH] [--keep]
//                [--no-abuse] [--switch-only] [--reading-only] [--grow-only]
//
// Preparation (untimed): a sync of the communitysite program's catalog into a new library. The
// sync of the busy run is of the catalog's next generation (so its index writes drop the
// catalog cache); whenever it ends within the window the next generation is synced. The site
// answers after 2 ms, not a real site's tens: that way syncs end and write their index within
// the window, and the sync is as busy a neighbour as it can be. The backup
// reads a simgadget's 8 MiB flash at line speed (some three minutes) and is cancelled after
// the window.
//
// Every peer runs in a process of its own so that its work and memory stay out of the server's
// figures: the site, the gadget and the pollers (this program again, with --poll). The
// preparation sync runs in a child process, and so does a run of the jobs alone (no server),
// which gives the jobs' own memory; the server's own in the busy run is the busy peak less
// that share.
//
// Figures: requests per second and, per path, the p50 and p99 latency from sending the request
// to the last body byte (taken by the pollers); the catalog encodings and index writes in the
// window (the desktop server's own counter and the sync manager's index hook); the process's
// peak resident memory; the catalog's throughput against the loopback's, measured once with
// one TCP stream; under abuse, the resident memory the flood left and the most the held bodies
// added (the growing bodies alone with --grow-only, on a server of their own).
//
// Last, library switches (alone with --switch-only): 32 clients ask for the state every 50 ms
// over kept-alive connections while the library is switched six times between a library of
// 2,000 plays (about 55 MiB of index) and one of a few plays; every poll should answer within
// 250 ms. Then the index runs (alone with --reading-only): a library with a 220 MiB index
// switched to a small one and back while a client follows the page's flow, which asks for the
// catalog, and ten catalog requests while that index is read again, where every poll and every
// fresh state request should answer within 250 ms; and that index broken in its last two bytes,
// polled every 4 s for 40 s, which should cost the server under 4 CPU-seconds.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attack_clients.h"
#include "bench_support.h"
#include "desktop/http/loopback.h"
#include "desktop/server.h"
#include "device/runner/runner.h"
#include "device/session/serial_device.h"
#include "flasher/device_runner.h"
#include "flasher/manager.h"
#include "library/library.h"
#include "library_runs.h"
#include "poll_clients.h"
#include "poller_process.h"
#include "settings/settings.h"
#include "site_process.h"
#include "syncer/site/client.h"
#include "syncer/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kVersion = "0.4.1";
constexpr double kMemoryTargetMiB = 64;
constexpr double kStateP99TargetMs = 10;
constexpr double kAbuseStateP99TargetMs = 50;
constexpr double kFloodGrowthTargetMiB = 32;
constexpr double kBodyHoldTargetMiB = 64;
constexpr double kChunkHoldTargetMiB = 128;
constexpr double kGrowHoldTargetMiB = 96;
constexpr int kLaterPosts = 20;
// The listener's own threads, whatever the connections: its pool and its deadline watcher.
constexpr int kListenerThreads = desktop::Loopback::kHandlerThreads + 1;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Settings {
  bench::SiteSettings site{.plays = 2000, .latencyMs = 2, .firmwarePercent = 10, .firmwareSize = 262'144};
  std::string gadget;
  int clients = 16;
  int seconds = 10;
  bool keep = false;
  // The poller process; fresh: state on a new connection each time.
  bool poll = false;
  bool fresh = false;
  // The attacker process.
  bool attack = false;
  bool abuse = true;
  bool switchOnly = false;
  bool readingOnly = false;
  bool growOnly = false;
  // The attacker's silent and dribbling connections.
  int idle = 1000;
  int slow = 64;
  int intervalMs = 0;  // the poller's: between one request and the next on a connection
  int port = 0;
  std::string token;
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
    } else if (a == "--poll") {
      s.poll = true;
    } else if (a == "--fresh") {
      s.fresh = true;
    } else if (a == "--attack") {
      s.attack = true;
    } else if (a == "--no-abuse") {
      s.abuse = false;
    } else if (a == "--switch-only") {
      s.switchOnly = true;
    } else if (a == "--reading-only") {
      s.readingOnly = true;
    } else if (a == "--grow-only") {
      s.growOnly = true;
    } else if (auto v = value("--idle")) {
      s.idle = std::atoi(v);
    } else if (auto v = value("--slow")) {
      s.slow = std::atoi(v);
    } else if (auto v = value("--interval-ms")) {
      s.intervalMs = std::atoi(v);
    } else if (auto v = value("--simgadget")) {
      s.gadget = v;
    } else if (auto v = value("--clients")) {
      s.clients = std::atoi(v);
    } else if (auto v = value("--seconds")) {
      s.seconds = std::atoi(v);
    } else if (auto v = value("--port")) {
      s.port = std::atoi(v);
    } else if (auto v = value("--token")) {
      s.token = v;
    } else {
      return false;
    }
  }
  return s.site.plays > 0 && s.site.latencyMs >= 0 && s.clients > 0 && s.seconds > 0;
}

// ---- the poller process ----

// Polls as the parent asks: "ready" once connected, then a line on standard input starts the
// window; the figures go to standard output.
int pollMain(const Settings& s) {
  bench::PollPlan plan{.port = static_cast<uint16_t>(s.port),
                       .token = s.token,
                       .paths = s.fresh || s.intervalMs > 0 ? std::vector<std::string>{"/api/state"}
                                                            : std::vector<std::string>{"/api/state", "/api/catalog"},
                       .connections = s.clients,
                       .window = std::chrono::milliseconds(s.seconds * 1000),
                       .fresh = s.fresh,
                       .interval = std::chrono::milliseconds(s.intervalMs)};
  bench::PollFigures figures;
  std::string err = bench::Poll(
      plan,
      [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        char go[16];
        if (!std::fgets(go, sizeof go, stdin)) std::exit(1);
      },
      figures);
  if (!err.empty()) {
    std::fprintf(stderr, "server_bench --poll: %s\n", err.c_str());
    return 1;
  }
  std::fputs(figures.Lines().c_str(), stdout);
  return 0;
}

// ---- the attacker process ----

// Attacks as the parent asks: "ready" once every connection is open, then "flood" lines on
// standard input flood; the end of standard input ends it.
int attackMain(const Settings& s) {
  std::string err = bench::Attack(
      {.port = static_cast<uint16_t>(s.port), .idle = s.idle, .slow = s.slow, .token = s.token},
      [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
      },
      [] {
        char line[64];
        if (!std::fgets(line, sizeof line, stdin)) return std::string();
        std::string l = line;
        while (!l.empty() && l.back() == '\n') l.pop_back();
        return l;
      },
      [](const std::string& line) {
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
      });
  if (!err.empty()) {
    std::fprintf(stderr, "server_bench --attack: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

// ---- the jobs ----


// The pty of the gadget of the current device job, for the device runner's hooks.
struct GadgetSlot {
  std::mutex mu;
  std::string path;
  std::string get() {
    std::lock_guard lock(mu);
    return path;
  }
};

device::Runner gadgetRunner(const std::shared_ptr<GadgetSlot>& slot) {
  device::SessionOptions options;
  options.usbJTAG = [](const std::string&) { return false; };  // the gadget's link is a USB-UART bridge
  device::Runner r;
  r.Connect = [options](const std::string& path, device::ConnectMode mode, int attempts, const device::LogFn& log) {
    return device::ConnectSerialWith(path, mode, attempts, log, options);
  };
  r.List = [slot]() -> util::Result<std::vector<device::Candidate>> {
    std::string path = slot->get();
    if (path.empty()) return std::vector<device::Candidate>{};
    return std::vector<device::Candidate>{{path, "USB JTAG/serial debug unit", device::kEspressifVID, 0x1001, ""}};
  };
  return r;
}

// The long-lived managers as start-up makes them, with the device runner on the simulated
// gadget's pty.
struct Managers {
  std::unique_ptr<settings::Store> store;
  std::unique_ptr<syncer::Manager> sync;
  std::shared_ptr<GadgetSlot> slot = std::make_shared<GadgetSlot>();
  std::unique_ptr<flasher::Manager> flash;

  static std::optional<Managers> Make(const std::string& stateDir, const std::string& library,
                                      const std::string& backups, const std::string& origin) {
    auto opened = settings::Open(stateDir);
    if (!opened) {
      std::fprintf(stderr, "settings: %s\n", opened.error().Message().c_str());
      return std::nullopt;
    }
    Managers m;
    m.store = std::move(*opened);
    auto updated = m.store->Update([&](settings::Settings& s) {
      s.LibraryDir = library;
      s.BackupDir = backups;
    });
    if (!updated.Status) {
      std::fprintf(stderr, "settings: %s\n", updated.Status.error().Message().c_str());
      return std::nullopt;
    }
    m.sync = syncer::New(std::make_shared<syncer::Client>(syncer::NewClient(origin, kVersion)));
    m.flash = flasher::New(flasher::NewDeviceRunner(gadgetRunner(m.slot)));
    return m;
  }
};

// A sync of the next catalog generation kept going, and a full-flash backup of a fresh gadget.
class Jobs {
 public:
  Jobs(Managers& m, bench::SiteProcess& site, std::string library, std::string gadgetExe)
      : m_(m), site_(site), library_(std::move(library)), gadgetExe_(std::move(gadgetExe)) {}
  ~Jobs() { Stop(); }

  // Starts both and returns once the backup reads the flash; an error message otherwise.
  std::string Start(const std::string& backups) {
    gadget_ = std::make_unique<bench::GadgetProcess>();
    if (!gadget_->Start(gadgetExe_)) return "cannot start " + gadgetExe_;
    {
      std::lock_guard lock(m_.slot->mu);
      m_.slot->path = gadget_->Path();
    }
    if (auto err = startSync(); !err.empty()) return err;
    if (auto st = m_.flash->StartRestore({.BackupDir = backups, .Kind = device::JobKind::Backup}); !st) {
      return "backup: " + st.error().Message();
    }
    if (!bench::WaitFor([&] { return m_.flash->Snapshot().Stage == device::Stage::Backup || !m_.flash->Active(); }, 60s) ||
        !m_.flash->Active()) {
      auto s = m_.flash->Snapshot();
      return fmt::format("the backup never began reading: {} {} {}", device::Name(s.Stage), util::Name(s.ErrorCode), s.Error);
    }
    keeper_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!m_.sync->Running()) {
          std::lock_guard lock(mu_);
          ends_.push_back(std::string(syncer::Name(m_.sync->Snapshot().Phase)));
          error_ = startSync();
          if (!error_.empty()) return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    return "";
  }

  // The state at the end of the window: what both were doing.
  std::string Now() {
    auto s = m_.sync->Snapshot();
    auto f = m_.flash->Snapshot();
    std::lock_guard lock(mu_);
    return fmt::format("sync {} (generation {}, {} started, ended: {}), backup {} at {}%{}", syncer::Name(s.Phase), generation_,
                       syncs_, ends_.empty() ? "none" : fmt::format("{}", fmt::join(ends_, " ")), device::Name(f.Stage),
                       f.Percent, error_.empty() ? "" : ", " + error_);
  }
  bool BothRan() {
    std::lock_guard lock(mu_);
    bool syncsOK = error_.empty() && std::ranges::all_of(ends_, [](const std::string& p) { return p == "done"; });
    return syncsOK && m_.flash->Snapshot().Stage == device::Stage::Backup;
  }

  // Cancels the sync and ends the backup by unplugging the gadget (a backup's read takes no
  // cancel), and waits for both.
  void Stop() {
    if (keeper_.joinable()) {
      keeper_.request_stop();
      keeper_.join();
    }
    m_.sync->Cancel();
    gadget_.reset();
    if (!bench::WaitFor([&] { return !m_.flash->Active() && !m_.sync->Running(); }, 60s)) {
      std::fprintf(stderr, "server_bench: the jobs did not end within a minute of being stopped\n");
    }
  }

 private:
  std::string startSync() {
    generation_ = site_.NextGeneration();
    if (generation_ < 0) return "the site is gone";
    if (auto st = m_.sync->Start(library_); !st) return "sync: " + st.error().Message();
    syncs_++;
    return "";
  }

  Managers& m_;
  bench::SiteProcess& site_;
  const std::string library_;
  const std::string gadgetExe_;
  std::unique_ptr<bench::GadgetProcess> gadget_;
  std::mutex mu_;
  std::vector<std::string> ends_;
  std::string error_;
  int generation_ = 0;
  int syncs_ = 0;
  std::jthread keeper_;
};

// Runs body in a child process (forked while this one has no threads of its own), which
// reports through a pipe; the lines it wrote, or nothing when it failed.
std::optional<std::vector<std::string>> inChild(const std::function<bool(FILE* report)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    FILE* report = ::fdopen(fds[1], "w");
    bool ok = body(report);
    std::fflush(nullptr);
    ::_exit(ok ? 0 : 1);  // no destructors: the parent's peers are the parent's
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  std::vector<std::string> lines;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, in)) {
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return lines;
}

// ---- the server's runs ----

struct RunFigures {
  bench::PollFigures poll;
  double peak = 0;        // MiB, the process's peak in the window
  bool peakReset = true;  // false: the peak is the process's since it began
  double before = 0;      // MiB resident when the window began
  double cpu = 0;         // the server process's CPU seconds in the window
  uint64_t encodes = 0;   // catalog encodings in the window
  int64_t indexWrites = 0;
  int threads = 0;        // the server process's at the end of the window
  std::string jobs;       // what the jobs did
};

double requestsPerSecond(const bench::PollFigures& f) {
  int64_t n = 0;
  for (const auto& p : f.paths) n += p.requests;
  return f.seconds > 0 ? static_cast<double>(n) / f.seconds : 0;
}

void printRun(const char* name, const RunFigures& r, double loopback) {
  std::printf("%s run: %.2f s, %d connects, %.1f CPU s in the server process, resident %.1f MiB at the start\n", name,
              r.poll.seconds, static_cast<int>(r.poll.connects), r.cpu, r.before);
  for (const auto& p : r.poll.paths) {
    double perSecond = r.poll.seconds > 0 ? static_cast<double>(p.requests) / r.poll.seconds : 0;
    std::printf("  %-13s %8lld answers (%7.0f/s), %lld errors, %lld still reading, p50 %7.3f ms, p99 %7.3f ms, max %7.3f ms, %8.1f MB/s\n",
                p.path.c_str(), static_cast<long long>(p.requests), perSecond, static_cast<long long>(p.errors),
                static_cast<long long>(p.stillReading), p.p50, p.p99, p.max,
                r.poll.seconds > 0 ? static_cast<double>(p.bytes) / r.poll.seconds / 1e6 : 0);
  }
  if (auto c = bench::PathOf(r.poll, "/api/catalog"); c && c->requests > 0 && c->p50 > 0) {
    double size = static_cast<double>(c->bytes) / static_cast<double>(c->requests);
    std::printf("  catalog: %.0f bytes, one answer at p50 moves %.2f GB/s; all connections %.2f GB/s; loopback %.2f GB/s\n",
                size, size / (c->p50 / 1e3) / 1e9, static_cast<double>(c->bytes) / r.poll.seconds / 1e9, loopback / 1e9);
  }
  std::printf("  catalog encodes %llu, index writes %lld\n", static_cast<unsigned long long>(r.encodes),
              static_cast<long long>(r.indexWrites));
  std::printf("  peak %.1f MiB%s, %d threads at the end\n", r.peak,
              r.peakReset ? "" : " (since the process began: could not reset)", r.threads);
  if (!r.jobs.empty()) std::printf("  jobs at the end: %s\n", r.jobs.c_str());
}

std::string summary(const char* name, const RunFigures& r, double peak) {
  auto s = bench::PathOf(r.poll, "/api/state");
  auto c = bench::PathOf(r.poll, "/api/catalog");
  return fmt::format(
      "server {}: requests/s {:.0f}, state p50 {:.2f} ms, state p99 {:.2f} ms, catalog p99 {:.2f} ms, catalog encodes "
      "{}, peak {:.1f} MiB",
      name, requestsPerSecond(r.poll), s ? s->p50 : 0, s ? s->p99 : 0, c ? c->p99 : 0, r.encodes, peak);
}

// Much of what clients sent may still wait in the sockets: until this process has read it all
// (it stays idle for a second), or two minutes went by.
void waitUntilQuiet() {
  for (double cpu = bench::CPUSeconds(), until = 0; until < 120; until += 1) {
    std::this_thread::sleep_for(1s);
    const double now = bench::CPUSeconds();
    if (now - cpu < 0.05) break;
    cpu = now;
  }
}

// ---- bodies growing toward the bound ----

struct GrowFigures {
  long long open = 0, sent = 0, refused = 0;  // still open when all was sent, bytes sent, answered 503
  double seconds = 0;
  double before = 0, peak = 0, after = 0;  // MiB resident: before, most while they grew, after they closed
  bool peakReset = true;
  int laterOK = 0;  // later POSTs answered 200
  std::string load;  // the load average as they ended
};

// Another process opens 4000 connections whose bodies grow together toward the most the listener
// holds; the most this process held once it read what they sent; then, once they are closed,
// POSTs to the API on fresh connections.
std::optional<GrowFigures> growRun(uint16_t port, const std::string& token) {
  GrowFigures out;
  bench::PollerProcess grower;
  if (!grower.StartAttack(port, token, 0, 0)) {
    std::fprintf(stderr, "server_bench: grow: the attacker did not start\n");
    return std::nullopt;
  }
  out.before = bench::ResidentMiB();
  out.peakReset = bench::ResetPeak();
  const std::string grown = grower.Ask("grow");  // once every body is sent but its last byte, or was cut off
  std::sscanf(grown.c_str(), "held %lld %lld %lf %lld", &out.open, &out.sent, &out.seconds, &out.refused);
  waitUntilQuiet();
  out.peak = bench::PeakMiB();
  out.load = bench::LoadAverage();
  grower.Ask("release");
  grower.Finish();
  std::this_thread::sleep_for(1s);
  out.after = bench::ResidentMiB();
  // The server may still have been reading when it looked quiet.
  out.peak = std::max(out.peak, bench::PeakMiB());
  const std::string body = R"({"language":"auto"})";
  const std::string request = fmt::format(
      "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Vezed-Token: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, token, body.size(), body);
  for (int i = 0; i < kLaterPosts; i++) {
    bench::Connection conn(port);
    int status = 0;
    int64_t bytes = 0;
    if (conn.Open(true) && conn.Exchange(request, status, bytes) && status == 200) out.laterOK++;
  }
  return out;
}

bool growMet(const GrowFigures& g) { return g.peak - g.before <= kGrowHoldTargetMiB && g.laterOK == kLaterPosts; }

void printGrow(const GrowFigures& g) {
  std::printf("  grow hold: 4000 connections each send the API, with the token, a body of 1 MiB 4 KiB at a time to "
              "each in turn, never its last byte: %.0f MiB sent in %.1f s, %lld still open then, %lld answered 503; "
              "resident %.1f MiB before, peak %.1f MiB%s (%+.1f MiB), %.1f MiB after they closed; later POSTs: %d of "
              "%d answered 200; load average %s\n",
              static_cast<double>(g.sent) / (1 << 20), g.seconds, g.open, g.refused, g.before, g.peak,
              g.peakReset ? "" : " (since the process began: could not reset)", g.peak - g.before, g.after, g.laterOK,
              kLaterPosts, g.load.c_str());
  std::printf("target while bodies grow toward the bound: at most %+.0f MiB, later POSTs 200: %s\n", kGrowHoldTargetMiB,
              growMet(g) ? "met" : "missed");
}

// The growing bodies alone, against a server of their own.
int growOnly(const Settings& settings) {
  std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(), bench::LoadAverage().c_str());
  const bench::WorkDir dir("ovelio-server-bench", settings.keep);
  const std::string& work = dir.Path();
  auto managers = Managers::Make(work + "/grow-state", work + "/grow-library", work + "/grow-backups",
                                 "http://127.0.0.1:9");
  if (!managers) return 1;
  auto server = desktop::New({.Settings = *managers->store,
                              .Sync = *managers->sync,
                              .Flash = *managers->flash,
                              .Worker = gadgetRunner(managers->slot)},
                             {.Version = kVersion, .StateDir = work + "/grow-state"});
  auto listener = desktop::Loopback::Start(0, server->LoopbackService());
  if (!listener) {
    std::fprintf(stderr, "server_bench: grow: %s\n", listener.error().Message().c_str());
    return 1;
  }
  auto grown = growRun((*listener)->Port(), server->Token);
  if (!grown) return 1;
  printGrow(*grown);
  std::printf("server grow: %+.1f MiB (peak %.1f MiB), %lld answered 503, later POSTs %d/%d\n",
              grown->peak - grown->before, grown->peak, grown->refused, grown->laterOK, kLaterPosts);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::fputs(
        "usage: server_bench [--plays=N] [--latency-ms=N] [--firmware-percent=N] [--firmware-size=BYTES]\n"
        "                    [--clients=N] [--seconds=N] [--communitysite=PATH] [--simgadget=PATH] [--keep]\n"
        "                    [--no-abuse] [--switch-only] [--reading-only] [--grow-only]\n",
        stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (settings.poll) return pollMain(settings);
  if (settings.attack) return attackMain(settings);
  if (settings.site.exe.empty()) settings.site.exe = bench::DefaultSite(argv[0]);
  if (settings.gadget.empty()) settings.gadget = bench::DefaultGadget(argv[0]);
  const auto window = std::chrono::seconds(settings.seconds);
  if (settings.growOnly) return growOnly(settings);
  if (settings.switchOnly) {
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(), bench::LoadAverage().c_str());
    const bench::WorkDir switchDir("ovelio-server-bench", settings.keep);
    return bench::RunSwitches(switchDir.Path()) ? 0 : 1;
  }
  if (settings.readingOnly) {
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(), bench::LoadAverage().c_str());
    const bench::WorkDir readingDir("ovelio-server-bench", settings.keep);
    const bool back = bench::RunSwitchBack(readingDir.Path());
    std::fflush(stdout);
    const bool broken = bench::RunBrokenIndex(readingDir.Path());
    return back && broken ? 0 : 1;
  }

  std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(), bench::LoadAverage().c_str());
  const double loopback = bench::LoopbackThroughput();
  std::printf("loopback: %.2f GB/s through one TCP stream\n", loopback / 1e9);

  const bench::WorkDir workDir("ovelio-server-bench", settings.keep);
  const std::string& work = workDir.Path();
  const std::string library = work + "/library", backups = work + "/backups";
  const std::string stateDir = work + "/state", jobsStateDir = work + "/jobs-state";

  bench::SiteProcess site;
  if (!site.Start(settings.site)) {
    std::fprintf(stderr, "server_bench: cannot start %s\n", settings.site.exe.c_str());
    return 1;
  }
  std::printf("site: %s, %d plays, %d ms per request, firmware for %d%% of %lld bytes\n", site.Origin().c_str(),
              settings.site.plays, settings.site.latencyMs, settings.site.firmwarePercent,
              static_cast<long long>(settings.site.firmwareSize));
  std::printf("library: %s\n", library.c_str());

  // Preparation, in a child: its memory never counts here.
  auto t0 = Clock::now();
  auto prepared = inChild([&](FILE* report) {
    auto m = Managers::Make(jobsStateDir, library, backups, site.Origin());
    if (!m) return false;
    if (auto st = m->sync->Start(library); !st) {
      std::fprintf(stderr, "prepare: %s\n", st.error().Message().c_str());
      return false;
    }
    while (m->sync->Running()) std::this_thread::sleep_for(20ms);
    auto s = m->sync->Snapshot();
    std::fprintf(report, "%s %lld %lld\n", std::string(syncer::Name(s.Phase)).c_str(), static_cast<long long>(s.Added),
                 static_cast<long long>(s.FirmwareDone));
    return s.Phase == syncer::Phase::Done;
  });
  if (!prepared || prepared->empty()) {
    std::fprintf(stderr, "server_bench: the preparing sync failed\n");
    return 1;
  }
  std::printf("prepared: a sync into the new library in %.1f s (phase, plays added, firmware: %s)\n",
              seconds(Clock::now() - t0), prepared->front().c_str());

  // The jobs alone, in a child without any server: their own share of memory.
  auto alone = inChild([&](FILE* report) {
    auto m = Managers::Make(jobsStateDir, library, backups, site.Origin());
    if (!m) return false;
    double base = bench::ResidentMiB();
    Jobs jobs(*m, site, library, settings.gadget);
    if (auto err = jobs.Start(backups); !err.empty()) {
      std::fprintf(stderr, "jobs alone: %s\n", err.c_str());
      return false;
    }
    bool reset = bench::ResetPeak();
    std::this_thread::sleep_for(window);
    double peak = bench::PeakMiB();
    std::string now = jobs.Now();
    bool ran = jobs.BothRan();
    jobs.Stop();
    std::fprintf(report, "%.3f %.3f %d\n%s\n", base, peak, reset ? 1 : 0, now.c_str());
    return ran;
  });
  if (!alone || alone->size() < 2) {
    std::fprintf(stderr, "server_bench: the jobs alone did not run through the window\n");
    return 1;
  }
  double aloneBase = 0, alonePeak = 0;
  int aloneReset = 0;
  std::sscanf(alone->front().c_str(), "%lf %lf %d", &aloneBase, &alonePeak, &aloneReset);
  const double jobsShare = alonePeak - aloneBase;
  std::printf("jobs alone (no server, %d s): resident %.1f MiB before, peak %.1f MiB%s: their own share %.1f MiB\n",
              settings.seconds, aloneBase, alonePeak, aloneReset ? "" : " (could not reset)", jobsShare);
  std::printf("  jobs at the end: %s\n", (*alone)[1].c_str());

  // The server, as start-up builds it, with the index writes counted on their way to it.
  auto managers = Managers::Make(stateDir, library, backups, site.Origin());
  if (!managers) return 1;
  auto server = desktop::New({.Settings = *managers->store,
                              .Sync = *managers->sync,
                              .Flash = *managers->flash,
                              .Worker = gadgetRunner(managers->slot)},
                             {.Version = kVersion, .StateDir = stateDir});
  std::atomic<int64_t> indexWrites{0};
  managers->sync->OnIndex([&] {
    indexWrites++;
    server->Invalidate();
  });
  auto listener = desktop::Loopback::Start(0, server->LoopbackService());
  if (!listener) {
    std::fprintf(stderr, "server_bench: %s\n", listener.error().Message().c_str());
    return 1;
  }
  std::printf("server: http://%s/, %d kept-alive connections polling state and catalog in turn for %d s\n",
              (*listener)->Address().c_str(), settings.clients, settings.seconds);

  auto measure = [&](RunFigures& r) -> bool {
    bench::PollerProcess pollers;
    r.before = bench::ResidentMiB();
    r.peakReset = bench::ResetPeak();
    if (!pollers.Start((*listener)->Port(), server->Token, settings.clients, settings.seconds)) {
      std::fprintf(stderr, "server_bench: the pollers did not start\n");
      return false;
    }
    uint64_t encodes = server->CatalogEncodes();
    int64_t writes = indexWrites;
    double cpu = bench::CPUSeconds();
    auto figures = pollers.Run();
    r.cpu = bench::CPUSeconds() - cpu;
    r.encodes = server->CatalogEncodes() - encodes;
    r.indexWrites = indexWrites - writes;
    r.peak = bench::PeakMiB();
    r.threads = static_cast<int>(bench::StatusField("Threads"));
    if (!figures) {
      std::fprintf(stderr, "server_bench: the pollers gave no figures\n");
      return false;
    }
    r.poll = *figures;
    return true;
  };

  RunFigures idle;
  if (!measure(idle)) return 1;
  printRun("idle", idle, loopback);

  RunFigures busy;
  bool busyRan = false;
  {
    Jobs jobs(*managers, site, library, settings.gadget);
    if (auto err = jobs.Start(backups); !err.empty()) {
      std::fprintf(stderr, "server_bench: busy: %s\n", err.c_str());
      return 1;
    }
    if (!measure(busy)) return 1;
    busy.jobs = jobs.Now();
    busyRan = jobs.BothRan();
    jobs.Stop();
  }
  printRun("busy", busy, loopback);
  const double busyOwn = busy.peak - jobsShare;
  std::printf("  the server's own beside the jobs: busy peak %.1f MiB less the jobs' own %.1f MiB = %.1f MiB\n",
              busy.peak, jobsShare, busyOwn);
  if (!busyRan) std::printf("  the jobs did not both run through the window (see above)\n");

  // Abuse: another process holds 1000 silent and 64 dribbling connections while fresh clients
  // ask for the state; then it floods a gibibyte of header bytes; then it holds 1000 bodies
  // short of their last byte while fresh clients again ask for the state.
  struct {
    bench::PollFigures poll;
    double before = 0, after = 0;  // MiB resident around the flood
    int threadsBefore = 0, threadsMax = 0;
    std::string flood, reopened;
    bench::PollFigures holdPoll;
    double holdBefore = 0, holdPeak = 0, holdAfter = 0;  // MiB: before, most while held, after they closed
    bool holdPeakReset = true;
    std::string hold;
    bench::PollFigures chunkPoll;
    double chunkBefore = 0, chunkPeak = 0, chunkAfter = 0;  // MiB, as for the held bodies
    bool chunkPeakReset = true;
    std::optional<GrowFigures> grow;
    std::string chunks, chunkCount;
  } abuse;
  if (settings.abuse) {
    std::atomic<bool> sampling{true};
    std::atomic<int> threadsMax{0};
    std::jthread sampler([&] {
      while (sampling) {
        threadsMax = std::max(threadsMax.load(), static_cast<int>(bench::StatusField("Threads")));
        std::this_thread::sleep_for(20ms);
      }
    });
    // With the sampler's own thread, which the attack did not add.
    abuse.threadsBefore = static_cast<int>(bench::StatusField("Threads"));
    bench::PollerProcess attacker;
    if (!attacker.StartAttack((*listener)->Port(), server->Token)) {
      std::fprintf(stderr, "server_bench: the attacker did not start\n");
      return 1;
    }
    bench::PollerProcess probes;
    if (!probes.Start((*listener)->Port(), server->Token, 4, settings.seconds, true)) {
      std::fprintf(stderr, "server_bench: the probes did not start\n");
      return 1;
    }
    auto figures = probes.Run();
    if (!figures) {
      std::fprintf(stderr, "server_bench: the probes gave no figures\n");
      return 1;
    }
    abuse.poll = *figures;
    abuse.before = bench::ResidentMiB();
    abuse.flood = attacker.Ask("flood");
    // The flood's last connections are being cut: give the listener a moment to close them.
    std::this_thread::sleep_for(1s);
    abuse.after = bench::ResidentMiB();

    bench::PollerProcess holdProbes;
    if (!holdProbes.Start((*listener)->Port(), server->Token, 4, settings.seconds, true)) {
      std::fprintf(stderr, "server_bench: the probes did not start\n");
      return 1;
    }
    abuse.holdBefore = bench::ResidentMiB();
    abuse.holdPeakReset = bench::ResetPeak();
    attacker.Tell("hold");
    auto held = holdProbes.Run();
    if (!held) {
      std::fprintf(stderr, "server_bench: the probes gave no figures\n");
      return 1;
    }
    abuse.holdPoll = *held;
    abuse.hold = attacker.Read();  // once every body is in but its last byte (or was cut off)
    abuse.holdPeak = bench::PeakMiB();
    attacker.Ask("release");
    std::this_thread::sleep_for(1s);
    abuse.holdAfter = bench::ResidentMiB();

    bench::PollerProcess chunkProbes;
    if (!chunkProbes.Start((*listener)->Port(), server->Token, 4, settings.seconds, true)) {
      std::fprintf(stderr, "server_bench: the probes did not start\n");
      return 1;
    }
    abuse.chunkBefore = bench::ResidentMiB();
    abuse.chunkPeakReset = bench::ResetPeak();
    attacker.Tell("chunks");
    auto chunked = chunkProbes.Run();
    if (!chunked) {
      std::fprintf(stderr, "server_bench: the probes gave no figures\n");
      return 1;
    }
    abuse.chunkPoll = *chunked;
    abuse.chunks = attacker.Read();  // once every body is sent, or was cut off
    abuse.chunkCount = attacker.Ask("count");
    waitUntilQuiet();  // or the bodies were let go at their deadline
    abuse.chunkPeak = bench::PeakMiB();
    attacker.Ask("release");
    std::this_thread::sleep_for(1s);
    abuse.chunkAfter = bench::ResidentMiB();
    abuse.reopened = attacker.Finish();
    // With the silent and dribbling connections closed, so that the listener has room for all.
    abuse.grow = growRun((*listener)->Port(), server->Token);
    sampling = false;
    sampler.join();
    abuse.threadsMax = threadsMax;
  }
  auto abuseState = bench::PathOf(abuse.poll, "/api/state");
  long long floodBytes = 0, floodConnections = 0, floodAnswered = 0;
  double floodSeconds = 0;
  std::sscanf(abuse.flood.c_str(), "flooded %lld %lld %lld %lf", &floodBytes, &floodConnections, &floodAnswered,
              &floodSeconds);
  if (settings.abuse) std::printf("abuse run: another process holds 1000 silent and 64 dribbling connections (%s), 4 fresh clients ask for the state\n",
              abuse.reopened.c_str());
  if (abuseState && settings.abuse) {
    std::printf("  /api/state     %8lld answers, %lld errors, p50 %7.3f ms, p99 %7.3f ms, max %7.3f ms\n",
                static_cast<long long>(abuseState->requests), static_cast<long long>(abuseState->errors), abuseState->p50,
                abuseState->p99, abuseState->max);
  }
  if (settings.abuse) std::printf("  header flood: %.0f MiB in %lld connections (%lld answered) in %.1f s; resident %.1f -> %.1f MiB\n",
              static_cast<double>(floodBytes) / (1 << 20), floodConnections, floodAnswered, floodSeconds, abuse.before,
              abuse.after);
  long long holdOpen = 0, holdSent = 0;
  double holdSeconds = 0;
  std::sscanf(abuse.hold.c_str(), "held %lld %lld %lf", &holdOpen, &holdSent, &holdSeconds);
  auto holdState = bench::PathOf(abuse.holdPoll, "/api/state");
  const double holdGrowth = abuse.holdPeak - abuse.holdBefore;
  if (settings.abuse) {
    std::printf("  body hold: 1000 connections each send a 2 MiB body with a wrong Host short of its last byte: %.0f MiB "
                "sent in %.1f s, %lld still open; resident %.1f MiB before, peak %.1f MiB%s, %.1f MiB after they closed\n",
                static_cast<double>(holdSent) / (1 << 20), holdSeconds, holdOpen, abuse.holdBefore, abuse.holdPeak,
                abuse.holdPeakReset ? "" : " (since the process began: could not reset)", abuse.holdAfter);
    if (holdState) {
      std::printf("  /api/state     %8lld answers, %lld errors, p50 %7.3f ms, p99 %7.3f ms, max %7.3f ms (meanwhile)\n",
                  static_cast<long long>(holdState->requests), static_cast<long long>(holdState->errors), holdState->p50,
                  holdState->p99, holdState->max);
    }
  }
  long long chunkOpen = 0, chunkSent = 0, chunkRefused = 0;
  double chunkSeconds = 0;
  std::sscanf(abuse.chunks.c_str(), "held %*d %lld %lf", &chunkSent, &chunkSeconds);
  std::sscanf(abuse.chunkCount.c_str(), "open %lld %lld", &chunkOpen, &chunkRefused);
  auto chunkState = bench::PathOf(abuse.chunkPoll, "/api/state");
  const double chunkGrowth = abuse.chunkPeak - abuse.chunkBefore;
  if (settings.abuse) {
    std::printf("  chunk hold: 100 connections each send the API, with the token, a chunked body of one-byte chunks "
                "as long as it reads, never ended: %.0f MiB sent in %.1f s, then %lld held, %lld answered 503; resident "
                "%.1f MiB before, peak %.1f MiB%s, %.1f MiB after they closed\n",
                static_cast<double>(chunkSent) / (1 << 20), chunkSeconds, chunkOpen, chunkRefused, abuse.chunkBefore,
                abuse.chunkPeak, abuse.chunkPeakReset ? "" : " (since the process began: could not reset)",
                abuse.chunkAfter);
    if (chunkState) {
      std::printf("  /api/state     %8lld answers, %lld errors, p50 %7.3f ms, p99 %7.3f ms, max %7.3f ms (meanwhile)\n",
                  static_cast<long long>(chunkState->requests), static_cast<long long>(chunkState->errors),
                  chunkState->p50, chunkState->p99, chunkState->max);
    }
  }
  if (settings.abuse && abuse.grow) printGrow(*abuse.grow);
  if (settings.abuse) std::printf("  threads: %d before, at most %d during (the listener's own: %d whatever the connections)\n",
              abuse.threadsBefore, abuse.threadsMax, kListenerThreads);

  auto busyState = bench::PathOf(busy.poll, "/api/state");
  std::printf("targets: state p99 under %.0f ms while jobs run: %s; peak under %.0f MiB beside the jobs: %s\n",
              kStateP99TargetMs, busyState && busyState->p99 < kStateP99TargetMs ? "met" : "missed", kMemoryTargetMiB,
              std::max(idle.peak, busyOwn) < kMemoryTargetMiB ? "met" : "missed");
  std::printf("%s\n", summary("idle", idle, idle.peak).c_str());
  std::printf("%s\n", summary("busy", busy, busyOwn).c_str());
  const double growth = abuse.after - abuse.before;
  const bool abuseMet = abuseState && abuseState->errors == 0 && abuseState->p99 < kAbuseStateP99TargetMs &&
                        floodBytes >= (1LL << 30) && growth < kFloodGrowthTargetMiB &&
                        abuse.threadsMax - abuse.threadsBefore <= 0;
  const bool holdMet = holdState && holdState->errors == 0 && holdState->p99 < kAbuseStateP99TargetMs &&
                       holdGrowth <= kBodyHoldTargetMiB;
  if (settings.abuse) std::printf("targets under abuse: state p99 under %.0f ms, flood growth under %.0f MiB, no thread added: %s\n",
              kAbuseStateP99TargetMs, kFloodGrowthTargetMiB, abuseMet ? "met" : "missed");
  if (settings.abuse) std::printf("targets while bodies are held: at most %+.0f MiB, state p99 under %.0f ms: %s\n",
              kBodyHoldTargetMiB, kAbuseStateP99TargetMs, holdMet ? "met" : "missed");
  const bool chunkMet = chunkGrowth <= kChunkHoldTargetMiB;
  if (settings.abuse) std::printf("target while chunked bodies are held: at most %+.0f MiB: %s\n", kChunkHoldTargetMiB,
              chunkMet ? "met" : "missed");
  if (settings.abuse) std::printf("server abuse: state p99 %.2f ms with 1000 idle and 64 slow connections, header flood %+.1f MiB, body hold %+.1f MiB (state p99 %.2f ms), chunk hold %+.1f MiB (%lld held), grow hold %s, threads %d\n",
              abuseState ? abuseState->p99 : 0, growth, holdGrowth, holdState ? holdState->p99 : 0, chunkGrowth, chunkOpen,
              abuse.grow ? fmt::format("{:+.1f} MiB (later POSTs {}/{})", abuse.grow->peak - abuse.grow->before,
                                       abuse.grow->laterOK, kLaterPosts).c_str() : "not run",
              abuse.threadsMax);
  const bool switched = bench::RunSwitches(work);
  std::fflush(stdout);
  const bool back = bench::RunSwitchBack(work);
  std::fflush(stdout);
  const bool broken = bench::RunBrokenIndex(work);
  std::fflush(stdout);
  return busyRan && switched && back && broken ? 0 : 1;
}
