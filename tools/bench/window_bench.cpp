// Window start-up benchmark: the program's window on a virtual display of its own, from the
// program's start to the page's first state poll answered inside the window, and the peak
// memory of the program's whole process tree (the web view's processes included) from its start
// until 2 s after that poll. Five runs, each with a fresh state folder and home; the time is
// their median, the memory the highest of their peaks.
//
//   window_bench [--runs=5] [--harness=PATH]
//
// The program is the development harness with its window probe (the program's own start-up;
// the probe reports the poll). Memory is sampled every 20 ms as the sum of the processes'
// proportional set sizes (a page shared by n processes counts 1/n in each), the resident sizes'
// sum beside it.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "probed_program.h"
#include "process_tree.h"
#include "x_client.h"
#include "xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kFirstPollTargetMs = 1500;
constexpr double kPeakTargetMiB = 250;
constexpr auto kSample = 20ms;
constexpr auto kSettle = 2s;
constexpr auto kLimit = 120s;
const std::string kTitle = "Ovelio 玩法社区";

struct Run {
  double firstPollMs = 0;
  bench::TreeMemory peak;
};

std::string option(int argc, char** argv, std::string_view name, std::string fallback) {
  std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::string(a.substr(prefix.size()));
  }
  return fallback;
}

// Samples the tree's memory until stopped, keeping the highest sums.
class Sampler {
 public:
  explicit Sampler(pid_t root)
      : thread_([this, root](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto m = bench::MeasureTree(root);
            peak_.pssMiB = std::max(peak_.pssMiB, m.pssMiB);
            peak_.rssMiB = std::max(peak_.rssMiB, m.rssMiB);
            peak_.processes = std::max(peak_.processes, m.processes);
            std::this_thread::sleep_for(kSample);
          }
        }) {}
  bench::TreeMemory Stop() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  bench::TreeMemory peak_;
  std::jthread thread_;
};

std::optional<Run> runOnce(const std::string& harness, windowpeer::Xvfb& x, windowpeer::XClient& client,
                           const fs::path& scratch) {
  fs::path home = scratch / "home";
  fs::create_directories(home);
  std::vector<std::string> env = x.Environment();
  env.insert(env.end(), {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                         "WAYLAND_DISPLAY=", "GDK_BACKEND=x11", "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"});
  auto start = Clock::now();
  auto p = windowpeer::ProbedProgram::Start(harness, {"-state-dir", (scratch / "state").string(), "--probe"}, env,
                                            (scratch / "harness.err").string());
  if (!p) {
    fmt::print(stderr, "{}\n", p.error().Message());
    return std::nullopt;
  }
  Sampler sampler((*p)->Pid());
  auto poll = (*p)->Event("state", kLimit);
  auto answered = Clock::now();
  if (!poll) {
    fmt::print(stderr, "{} (see {})\n", poll.error().Message(), (scratch / "harness.err").string());
    sampler.Stop();
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);

  Run run{.firstPollMs = std::chrono::duration<double, std::milli>(answered - start).count(), .peak = sampler.Stop()};
  auto closed = client.Close(client.WaitForWindow(kTitle, kLimit));
  if (!closed || (*p)->Wait(kLimit) != 0) fmt::print(stderr, "the window did not close cleanly\n");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = std::stoi(option(argc, argv, "runs", "5"));
  std::string harness = option(argc, argv, "harness", (fs::path(argv[0]).parent_path() / "../harness/ovelio-harness").string());
  fs::path scratch = fs::temp_directory_path() / fmt::format("ovelio-window-bench-{}", getpid());
  fs::create_directories(scratch);
  auto x = windowpeer::Xvfb::Start(scratch.string());
  if (!x) {
    fmt::print(stderr, "{}\n", x.error().Message());
    return 1;
  }
  auto client = windowpeer::XClient::Connect((*x)->Display(), (*x)->AuthFile());
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().Message());
    return 1;
  }

  std::vector<Run> results;
  for (int i = 0; i < runs; i++) {
    auto run = runOnce(harness, **x, **client, scratch / fmt::format("run{}", i));
    if (!run) return 1;
    fmt::print("run {}: first poll {:.0f} ms, peak {:.0f} MiB proportional ({:.0f} MiB resident, {} processes)\n",
               i + 1, run->firstPollMs, run->peak.pssMiB, run->peak.rssMiB, run->peak.processes);
    results.push_back(*run);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);

  std::vector<double> times;
  double peak = 0;
  for (const auto& r : results) {
    times.push_back(r.firstPollMs);
    peak = std::max(peak, r.peak.pssMiB);
  }
  std::sort(times.begin(), times.end());
  double median = times[times.size() / 2];
  fmt::print("targets: first poll under {:.0f} ms: {}; peak under {:.0f} MiB: {}\n", kFirstPollTargetMs,
             median < kFirstPollTargetMs ? "met" : "MISSED", kPeakTargetMiB, peak < kPeakTargetMiB ? "met" : "MISSED");
  fmt::print("window: first poll {:.0f} ms, peak {:.0f} MiB\n", median, peak);
  return 0;
}
