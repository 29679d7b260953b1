/*
 * Refuses a device whose security settings cannot be read, or that reports Secure Boot or Flash
 * Encryption on, both with Code::Secure.
 */
#include "device/runner/security.h"

#include "util/coded_error.h"

namespace device {

util::Status RequireNoSecurity(Device& dev, std::string_view refusal) {
  auto security = dev.Security();
  if (!security) {
    return util::Fail(util::coded(util::Code::Secure, "Could not confirm the security settings: {}", security.error()));
  }
  // The refusal text is passed through "{}", so any braces in it are printed as they stand.
  if (security->SecureBoot || security->FlashEncryption) return util::Fail(util::coded(util::Code::Secure, "{}", refusal));
  return {};
}

}  // namespace device
