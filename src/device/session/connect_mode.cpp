/*
 * Gives the logged text of each connect mode and streams it; a value outside the two enumerators
 * gives an empty text.
 */
#include "device/session/connect_mode.h"

#include <ostream>

namespace device {

std::string_view Name(ConnectMode mode) {
  switch (mode) {
    case ConnectMode::DefaultReset: return "default-reset";
    case ConnectMode::NoReset: return "no-reset";
  }
  return "";
}

std::ostream& operator<<(std::ostream& out, ConnectMode mode) { return out << Name(mode); }

}  // namespace device
