// Start-up: the command line, the self-test, the state folder, settings and lock, the long-lived
// managers and the desktop server, then the window until it closes, or the loopback listener
// until a stop signal.
#include "startup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/http/loopback.h"
#include "desktop/server.h"
#include "esp/loader.h"
#include "factory/factory.h"
#include "flasher/device_runner.h"
#include "flasher/manager.h"
#include "instance/instance.h"
#include "platform/fs.h"
#include "platform/own_folder.h"
#include "platform/signals.h"
#include "platform/spawn.h"
#include "platform/user_dirs.h"
#include "settings/settings.h"
#include "syncer/site/client.h"
#include "syncer/manager.h"
#include "util/flags.h"
#include "util/format.h"
#include "util/guard.h"
#include "util/log.h"
#include "util/path.h"
#include "util/program.h"
#include "window/display.h"
#include "window/gtk_shell.h"
#include "window/run_ui.h"

namespace startup {

namespace {

// Standard output and error, before the process ends without destructors. Not every stream: a
// thread blocked reading standard input (the harness's window probe) holds that stream's lock.
void flushOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
}

// Once the update check's thread runs, an ordinary exit would run destructors under it (or wait
// for its network exchange): log, flush and end at once. The lock goes with the process.
[[noreturn]] void exitFatal(std::string_view message) {
  util::LogLine(message);
  flushOutput();
  std::_Exit(1);
}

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

// "host:port" split the way the loopback address is written: a bracketed host may hold colons,
// an unbracketed one may not; the port may be empty. Nothing when the text has no such form.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t hostEnd = colon;  // where the text after the host begins
  size_t afterOpen = 0;
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = hostport.substr(1, close - 1);
    afterOpen = 1;
    hostEnd = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', afterOpen) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', hostEnd) != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(hostport.substr(colon + 1)));
}

// A decimal port; "" is port 0 (any free port).
std::optional<uint16_t> parsePort(const std::string& text) {
  if (text.empty()) return 0;
  if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int port = std::stoi(text);
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// The hooks the server gets from this mode of the program. The window lends its folder chooser
// and the default browser; a headless run has no folder chooser and starts no browser: an
// address to open goes to the log for the user.
desktop::Hooks hooksFor(window::Shell* shell) {
  desktop::Hooks hooks{.Reveal = platform::Reveal};
  if (shell) {
    window::LendHooks(*shell, hooks);
  } else {
    hooks.OpenURL = [](const std::string& url) -> util::Status {
      util::LogLine("open " + url);
      return {};
    };
  }
  return hooks;
}

// The headless listener on the IPv4 loopback address, announced on standard output. Ends the
// process (status 1) on a bad address or a listener that cannot be opened. The community
// client learns its port before anyone does: a site must never lead it there.
std::unique_ptr<desktop::Loopback> serveLoopback(desktop::Server& server, syncer::Client& client,
                                                 const std::string& listen) {
  auto hostPort = splitHostPort(listen);
  if (!hostPort || hostPort->first != "127.0.0.1") exitFatal("the UI listener must use 127.0.0.1");
  auto port = parsePort(hostPort->second);
  if (!port) exitFatal(fmt::format("listen tcp {}: unknown port", listen));
  auto listener = desktop::Loopback::Start(*port, server.LoopbackService());
  if (!listener) exitFatal(listener.error().Message());
  client.AvoidPort((*listener)->Port());
  fmt::print(stdout, "{} {} http://{}/\n", util::DisplayName, util::Version, (*listener)->Address());
  std::fflush(stdout);
  return std::move(*listener);
}

// The state folder: the -state-dir text, else the configuration folder's "Tallowick/Ovelio Vezed".
util::Result<std::string> stateFolder(const std::string& override) {
  if (!override.empty()) return override;
  std::string config = TRY(platform::ConfigDir());
  return util::JoinPath({config, "Tallowick", "Ovelio Vezed"});
}

// The state folder holds the settings and the lock: it is made (0700) when missing, refused when
// it belongs to another account, and closed to everyone else when it was open to them.
util::Status keepStateFolderPrivate(const std::string& dir) {
  TRY(platform::MakeFolders(dir, 0700));
  auto narrowed = TRY(platform::KeepFolderPrivate(dir));
  if (narrowed) util::Logf("the state folder {} was open to other accounts (mode {:04o}); it is now 0700", dir, *narrowed);
  return {};
}

// The window until it closes; then the lock is released and, as in loopback mode, the process
// simply ends: a sync asked to stop by the shutdown is not waited for.
[[noreturn]] void runWindow(desktop::Server& server, flasher::Manager& flash, syncer::Manager& sync,
                            instance::Lock& lock, window::GtkShell& shell, const WindowWatch& watch) {
  auto ran = window::RunUI(server, flash, sync, shell, [&] {
    if (watch) watch(shell, server, sync);
  });
  if (!ran) exitFatal(ran.error().Message());
  lock.Release();
  flushOutput();
  std::_Exit(0);
}

// Start-up after the command line: a fatal step logs its error and ends with status 1.
int run(const Options& opt, const device::Runner& devices, const WindowWatch& watch) {
  if (opt.headless) {
    // Before any thread starts, so every thread inherits the mask and only the wait takes them.
    if (auto st = platform::BlockStopSignals(); !st) {
      util::LogLine(st.error().Message());
      return 1;
    }
  }
  // The steps that may end the start-up: each failure, a fault included (such as memory that
  // runs out), is one log line and status 1.
  std::string stateDir;
  std::unique_ptr<settings::Store> store;
  std::optional<instance::Lock> lock;
  auto prepared = util::guard([&]() -> util::Status {
    stateDir = TRY(stateFolder(opt.stateDir));
    TRY(keepStateFolderPrivate(stateDir));
    store = TRY(settings::Open(stateDir));
    lock.emplace(TRY(instance::Acquire(stateDir)));
    return {};
  });
  if (!prepared) {
    util::LogLine(prepared.error().Message());
    return 1;
  }

  // The window's shell is there before the server, which borrows its chooser and browser.
  std::unique_ptr<window::GtkShell> shell;
  if (!opt.headless) {
    if (window::SessionDisplay().empty()) {
      exitFatal(
          "no display for the window: $DISPLAY and $WAYLAND_DISPLAY are empty; start with -headless to use the "
          "program in a browser");
    }
    shell = std::make_unique<window::GtkShell>();
  }

  auto sync = syncer::New(std::make_shared<syncer::Client>(syncer::NewClient(opt.origin, std::string(util::Version))));
  auto flash = flasher::New(flasher::NewDeviceRunner(devices));
  auto server = desktop::New({.Settings = *store, .Sync = *sync, .Flash = *flash, .Worker = devices},
                             {.Version = std::string(util::Version), .StateDir = stateDir, .Hooks = hooksFor(shell.get())});
  // The program goes on without it: the next check is the user's.
  if (auto st = server->CheckUpdatesInBackground(); !st) util::Logf("update check: {}", st.error().Message());

  if (shell) runWindow(*server, *flash, *sync, *lock, *shell, watch);
  auto listener = serveLoopback(*server, *sync->Client, opt.listen);
  auto signal = platform::WaitStopSignal();
  if (!signal) util::LogLine(signal.error().Message());
  // The process simply ends: no listener shut-down, no job cancelled, nothing waited for.
  lock->Release();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

Options Declare(util::Flags& flags) {
  return Options{
      .headless = flags.Switch("headless", false, "Serve the UI on a private loopback HTTP listener (development)"),
      .listen = flags.Text("listen", "127.0.0.1:0", "Loopback listener for -headless"),
      .selfTest =
          flags.Switch("self-test", false, "Check the bundled flasher stub and factory firmware, print JSON and exit"),
      .stateDir = flags.Text("state-dir", "", "Override the private settings directory"),
      .origin = flags.Text("origin", std::string(util::DefaultOrigin), "Community site origin"),
  };
}

int Main(util::Flags& flags, const Options& options, int argc, char** argv, const device::Runner& devices,
         const WindowWatch& watch) {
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

  if (options.selfTest) return runSelfTest();  // nothing else: no state folder, no lock, no window
  return run(options, devices, watch);
}

}  // namespace startup
