/*
 * Reports no problem ports: the list is always empty on this platform.
 */
#include "device/session/hints.h"

namespace device {

std::vector<std::string> problemPortHints() { return {}; }

}  // namespace device
