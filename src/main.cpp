// Start-up: the command line, the self-test, then the rest of start-up (run below).
#include <cstdio>
#include <string>
#include <vector>

#include "esp/loader.h"
#include "factory/factory.h"
#include "platform/signals.h"
#include "util/flags.h"
#include "util/format.h"
#include "util/log.h"
#include "util/program.h"

namespace {

// What start-up needs from the command line once the self-test is out of the way.
struct StartOptions {
  bool headless = false;
  std::string listen;
  std::string stateDir;
  std::string origin;
};

// The carried flasher stub, then the factory set; one JSON line on success.
int runSelfTest() {
  auto stubBytes = esp::StubSize();
  util::Status factoryOK;
  if (stubBytes) factoryOK = factory::Verify();
  if (!stubBytes || !factoryOK) {
    const util::Error& e = !stubBytes ? stubBytes.error() : factoryOK.error();
    std::fprintf(stderr, "self-test failed: %s\n", e.Message().c_str());
    return 1;
  }
  fmt::print(stdout, "{{\"passed\":true,\"version\":{},\"edition\":{},\"chip\":{},\"stub_bytes\":{},\"factory\":{}}}\n",
             util::Quote(util::Version), util::Quote(util::Edition), util::Quote(util::ChipName), *stubBytes,
             util::Quote(factory::SetName));
  return 0;
}

// The rest of start-up goes here, in this order: the state folder (opt.stateDir, else the user's
// configuration folder joined with "Tallowick" and "Ovelio Vezed"); settings::Open on it;
// instance::Acquire on it (either error: its message as a log line, status 1; the lock is
// released when this function returns); the community client (opt.origin, empty meaning
// util::DefaultOrigin); the sync manager; the device job manager; the desktop server with its
// StateDir and platform::Reveal as its Reveal hook; the background update check; then loopback
// mode and platform::WaitStopSignal (status 0), or window mode (status 0 when it ends). A fatal
// step logs its error and returns 1.
int run(const StartOptions& opt) {
  if (opt.headless) {
    // Before any thread starts, so every thread inherits the mask and only the wait takes them.
    if (auto st = platform::BlockStopSignals(); !st) {
      util::LogLine(st.error().Message());
      return 1;
    }
    util::LogLine("loopback mode is not built yet");
    return 1;
  }
  util::LogLine("window mode is not built yet");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  util::Flags flags("ovelio");
  const bool& headless =
      flags.Switch("headless", false, "Serve the UI on a private loopback HTTP listener (development)");
  const std::string& listen = flags.Text("listen", "127.0.0.1:0", "Loopback listener for -headless");
  const bool& selfTest =
      flags.Switch("self-test", false, "Check the bundled flasher stub and factory firmware, print JSON and exit");
  const std::string& stateDir = flags.Text("state-dir", "", "Override the private settings directory");
  const std::string& origin = flags.Text("origin", std::string(util::DefaultOrigin), "Community site origin");

  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  if (auto st = flags.Parse(args); !st) {
    if (st.error().Is(util::ErrHelp)) {
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", st.error().Message().c_str(), flags.Usage().c_str());
    return 2;
  }

  if (selfTest) return runSelfTest();  // nothing else: no state folder, no lock, no window
  return run({.headless = headless, .listen = listen, .stateDir = stateDir, .origin = origin});
}
