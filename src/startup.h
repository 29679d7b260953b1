#pragma once
// The program's start-up, shared by the program and the development harness, which differ only
// in the device runner they hand in, in options of their own declared beside these and in the
// harness's watch over the window.
#include <functional>
#include <string>

#include "device/runner/runner.h"
#include "util/flags.h"

namespace desktop {
class Server;
}
namespace syncer {
class Manager;
}
namespace window {
class GtkShell;
}

namespace startup {

// The program's command line; the values are read once the reader has parsed.
struct Options {
  const bool& headless;
  const std::string& listen;
  const bool& selfTest;
  const std::string& stateDir;
  const std::string& origin;
};

// Declares the program's options on the reader, in the order its usage text lists them.
Options Declare(util::Flags& flags);

// Watches the window of a windowed run: called on the main thread once the window exists, before
// its event loop runs. The development harness watches through it; the program passes none.
using WindowWatch = std::function<void(window::GtkShell& shell, desktop::Server& server, syncer::Manager& sync)>;

// Reads the command line, then runs the self-test or the program with `devices` as the device
// runner of the job manager and of the server. Gives the exit status; a headless or windowed
// run ends the process itself when it is stopped.
int Main(util::Flags& flags, const Options& options, int argc, char** argv, const device::Runner& devices,
         const WindowWatch& watch = {});

}  // namespace startup
