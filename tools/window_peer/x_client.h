#pragma once
// A client of an X display that looks at and acts on another program's windows from outside, as
// a window manager and a user would: finds a window by its title, closes it, types keys into it,
// reads the size hints and icons it gives the window manager, and captures it as a PNG.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace windowpeer {

using XID = unsigned long;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

class XClient {
 public:
  // Connects to the display with the cookie in authFile.
  static util::Result<std::unique_ptr<XClient>> Connect(const std::string& display, const std::string& authFile);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // Waits until a top-level window with this title is shown (or, with shown false, until no
  // such window is shown any more), at most `limit`. The window, or 0 after the limit.
  XID WaitForWindow(const std::string& title, std::chrono::milliseconds limit, bool shown = true);
  // The shown top-level window with this title, or 0.
  XID FindWindow(const std::string& title);

  Size WindowSize(XID window);
  // The minimum size the window asks the window manager to keep; nothing when it sets none.
  std::optional<Size> MinimumSize(XID window);
  // The sizes of the icons the window gives the window manager.
  std::vector<Size> IconSizes(XID window);

  // Asks the window to close, as a window manager's close button does.
  util::Status Close(XID window);
  // Gives the window the keyboard focus and types one key with the modifier keys held (key
  // names as in X, such as "q", "Escape", "Return", "Control_L"); returns once the window has
  // been sent the key press.
  util::Status Type(XID window, const std::string& key, const std::vector<std::string>& modifiers = {});

  // Clicks the first mouse button at (x, y) inside the window, as a user would.
  util::Status Click(XID window, int x, int y);
  // The first mouse button pressed at (x, y) inside the window, or released; the pointer moved
  // to (x, y) inside the window (coordinates taken when the press began).
  util::Status Press(XID window, int x, int y);
  util::Status MoveTo(XID window, int x, int y);
  util::Status Release();
  // Where the window's top-left corner is on the screen; nothing when there is no such window.
  std::optional<Point> Position(XID window);

  // The window's pixels as a PNG file; with window 0, the whole screen.
  util::Status Capture(XID window, const std::string& path);

  struct Impl;

 private:
  explicit XClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace windowpeer
