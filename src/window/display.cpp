/*
 * Reads the session's display from the environment and skips unset or empty variables.
 */
#include "window/display.h"

#include <cstdlib>

namespace window {

std::string SessionDisplay() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

}  // namespace window
