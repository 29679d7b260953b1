#pragma once
// How a job opens a chip session: whether it first pulses the reset lines to bring the gadget
// into its ROM bootloader.
#include <iosfwd>
#include <string_view>

namespace device {

enum class ConnectMode {
  DefaultReset,  // the default reset strategies for the port's kind, then the handshake
  NoReset,       // the handshake alone: the gadget already waits in its bootloader
};

// "default-reset" or "no-reset", for logs and test messages.
std::string_view Name(ConnectMode mode);
std::ostream& operator<<(std::ostream& out, ConnectMode mode);

}  // namespace device
