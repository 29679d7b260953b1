#include "device/flash_job.h"

namespace device {

// Entry of the flash job; its steps are not written yet.
util::Status flashImage(const util::Context&, const Connector&, const Emit&, const Request&) {
  return util::Fail(util::Errorf("flashing is not available yet"));
}

}  // namespace device
