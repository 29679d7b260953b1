#pragma once
// The desktop web-view shell as the window mode asks for it: one application whose one window
// shows pages answered in-process, the closing and quitting rules, a folder chooser, a modal
// information dialog and the default browser. The window mode (run_ui.h) talks only to this
// interface; gtk_shell.h is the one on this platform.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "desktop/http/message.h"
#include "util/error.h"

namespace window {

// Answers one page request of the web view; called on worker threads, several at once.
using RequestHandler = std::function<void(desktop::Request&, desktop::Response&)>;

struct Colour {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 255;
};

// What the application is created with.
struct AppSettings {
  std::string name;                     // display name
  std::string description;              // what the program is, where the desktop shows it
  std::span<const unsigned char> icon;  // a PNG image
  RequestHandler handler;               // every page request of the web view
  std::function<bool()> shouldQuit;     // asked before every quit; false drops the quit silently
  std::function<void()> shutdown;       // once, when the application shuts down
};

struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  std::string startPage;  // a path the handler serves, such as "/"
  Colour background;
};

struct FolderChoice {
  std::string title;
  std::string startFolder;  // "" lets the shell pick where to start
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The application; first, once.
  virtual util::Status CreateApp(AppSettings settings) = 0;
  // The one window, shown at once, loading its start page.
  virtual util::Status CreateWindow(WindowSettings settings) = 0;
  // mayClose runs on the main thread for every closing event of the window; false keeps it open.
  virtual void OnClosing(std::function<bool()> mayClose) = 0;
  // The platform's standard application menu, or what stands in for it.
  virtual void InstallMenu() = 0;
  // From a thread other than the main one: shows a folder chooser attached to the window on the
  // main thread and waits for it. The chosen folder, or "" when the user cancels.
  virtual util::Result<std::string> ChooseFolder(const FolderChoice& choice) = 0;
  // On the main thread: a modal information dialog; returns once it is dismissed.
  virtual void ShowInfo(const std::string& title, const std::string& message) = 0;
  // From any thread: opens the URL in the desktop's default browser.
  virtual util::Status OpenURL(const std::string& url) = 0;
  // Runs the event loop on the main thread until the application quits.
  virtual util::Status Run() = 0;
};

}  // namespace window
