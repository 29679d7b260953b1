#pragma once
// The shell on Linux desktops: GTK 3 with a WebKitGTK web view. Every GTK call runs on the
// thread that created the shell (the main thread); what other threads ask for is handed to it.
//
// Where the desktop differs from the shell the program is written for: a keyboard Quit
// (Ctrl+Q) stands in for the standard application menu's Quit, which these desktops do not
// have; the shell's own single-instance handling is off (the program's lock decides), so
// instances with their own state folders run side by side.
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"
#include "window/served.h"
#include "window/shell.h"

namespace window {

class GtkShell final : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Fails when no display can be opened (GTK is set up here).
  util::Status CreateApp(AppSettings settings) override;
  util::Status CreateWindow(WindowSettings settings) override;
  void OnClosing(std::function<bool()> mayClose) override;
  void InstallMenu() override;
  util::Result<std::string> ChooseFolder(const FolderChoice& choice) override;
  void ShowInfo(const std::string& title, const std::string& message) override;
  util::Status OpenURL(const std::string& url) override;
  util::Status Run() override;

  // ---- Watching the window: for the development harness and its tests; the program uses none.
  // Each is called on the main thread, after the window exists and before Run.

  // After each request of the page has been answered.
  void OnServed(ServedHook hook);
  // After the application's own shutdown hook has run.
  void OnShutdown(std::function<void()> hook);
  // Runs `body` as the body of an async function in the page; `done` gets the JSON text of what
  // it returns (awaited), or the error.
  void Evaluate(const std::string& body, std::function<void(util::Result<std::string>)> done);
  // Asks the window for a new size, as a user dragging its edge would; `done` gets the size the
  // window has once it has changed.
  void Resize(int width, int height, std::function<void(int width, int height)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace window
