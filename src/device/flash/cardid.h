#pragma once
// The gadget's identity area ("cardid"): its classification and the copy a flash job keeps
// before an image overwrites it.
#include <span>
#include <string>

#include "device/runner/event.h"
#include "device/session/device.h"

namespace device {

// "bad_length", "blank_ff", "blank_00", "keys" or "unknown".
std::string cardIDStatus(std::span<const unsigned char> area);

// Reads the identity area when the image reaches it and backupDir is set, emits its status and
// whether the image changes it, and keeps a copy under backupDir/cardid/<mac>/ when it holds
// data the image would overwrite. Never fails: every problem is one log event.
void backupCardID(Device& dev, std::span<const unsigned char> image, const std::string& mac,
                  const std::string& backupDir, const Emit& emit);

}  // namespace device
