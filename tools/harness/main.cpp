// ovelio-harness: the program's own start-up, with serial ports named on the command line offered
// beside the real ones as the chip's USB-JTAG port while the path exists (a symbolic link that
// comes and goes is a gadget plugged in and pulled out). A simulated gadget on a pseudo-terminal
// (no USB device, so never enumerated) can then be flashed, backed up and restored through the
// web interface. With --probe, a windowed run takes commands for its window on standard input
// and reports on standard output (window_probe.h), for the window's tests and benchmark. For
// development only; never shipped.
//
//   ovelio-harness -headless -origin http://127.0.0.1:PORT --port /dev/pts/7
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "device/session/ports.h"
#include "startup.h"
#include "window_probe.h"

int main(int argc, char** argv) {
  util::Flags flags("ovelio-harness");
  auto options = startup::Declare(flags);
  const auto& extra = flags.Texts("port", "Also offer this serial port as an Espressif USB-JTAG port (repeatable)");
  const bool& probe = flags.Switch("probe", false, "Take commands for the window on standard input, report on standard output");

  device::Runner devices;
  devices.List = [&extra]() -> util::Result<std::vector<device::Candidate>> {
    auto listed = TRY(device::listCandidates());
    for (const auto& path : extra) {
      bool known = false;
      for (const auto& c : listed) known = known || device::samePath(c.Device, path);
      std::error_code ec;
      if (known || !std::filesystem::exists(path, ec)) continue;
      listed.push_back(device::Candidate{.Device = path,
                                         .Description = "USB JTAG/serial debug unit",
                                         .VID = device::kEspressifVID,
                                         .PID = device::kUSBJTAGPID,
                                         .SerialNumber = ""});
    }
    return listed;
  };
  // The probe is attached only once the command line has been read.
  auto watch = [&probe, inner = harness::WindowProbe()](window::GtkShell& shell, desktop::Server& server,
                                                           syncer::Manager& sync) {
    if (probe) inner(shell, server, sync);
  };
  return startup::Main(flags, options, argc, argv, devices, watch);
}
