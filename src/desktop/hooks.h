#pragma once
// What the host (the window shell, or the headless start-up) lends the server. One plain record,
// handed over whole when the server is made; an empty hook has a fixed meaning (see the fields).
#include <functional>
#include <string>

#include "util/error.h"

namespace desktop {

struct Hooks {
  // The native folder chooser: the chosen folder, or "" when the user cancels. Empty: no native
  // chooser ("native" false in the page and the state; the choose actions answer "no_picker").
  std::function<util::Result<std::string>(const std::string& title, const std::string& start)> ChooseDir;
  // Shows a folder in the file manager. Empty: reveal fails with "not available".
  std::function<util::Status(const std::string& path)> Reveal;
  // Opens a URL in the browser. Empty: open-web fails with "not available".
  std::function<util::Status(const std::string& url)> OpenURL;
  // The serial driver's state for the page. Empty: the state's "driver" is "".
  std::function<std::string()> DriverStatus;
  // Installs the serial driver. Empty: driver/install answers "driver".
  std::function<util::Status()> InstallDriver;
};

}  // namespace desktop
