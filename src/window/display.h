#pragma once
// Whether the desktop session offers a display for the window.
#include <string>

namespace window {

// The display the window would open: "$WAYLAND_DISPLAY" or "$DISPLAY" as the session names it,
// the Wayland one first as GTK tries it first; "" when the session names none.
std::string SessionDisplay();

}  // namespace window
