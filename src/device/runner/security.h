#pragma once
// The rule every writing job checks first: a gadget with Secure Boot or Flash Encryption on is
// never written.
#include <string_view>

#include "device/session/device.h"
#include "util/error.h"

namespace device {

// Reads the gadget's security settings. Code::Secure when they cannot be read ("Could not
// confirm the security settings: <why>") or when either is enabled (refusal as the message).
util::Status RequireNoSecurity(Device& dev, std::string_view refusal);

}  // namespace device
