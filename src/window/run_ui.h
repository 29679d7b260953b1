#pragma once
// The window mode: the program as one desktop window whose web view shows the web interface,
// every request of it answered by the desktop server in-process.
#include <functional>
#include <string>

#include "desktop/hooks.h"
#include "desktop/server.h"
#include "flasher/manager.h"
#include "syncer/manager.h"
#include "window/shell.h"

namespace window {

// The server's hooks that the window lends: the folder chooser attached to the window and the
// desktop's default browser. The shell must outlive the server.
void LendHooks(Shell& shell, desktop::Hooks& hooks);

// Creates the application and its window on the shell, keeps the window open and refuses to quit while a device job is active, asks a
// running sync or move to stop when the application shuts down, and runs the event loop.
// `ready` (may be empty) runs on the main thread once the window exists, before the loop.
// Returns when the loop ends; its error is the shell's.
util::Status RunUI(desktop::Server& server, flasher::Manager& flash, syncer::Manager& sync, Shell& shell,
                   const std::function<void()>& ready = {});

// Where the folder chooser starts for the current folder `start`: its parent, so the current
// folder is listed and can be chosen again; "" (the shell's choice) when there is none.
std::string ChooserStart(const std::string& start);

}  // namespace window
