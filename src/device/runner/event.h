#pragma once
// One step report of a running device job.
#include <functional>
#include <string>

#include "device/runner/stage.h"

namespace device {

struct Event {
  std::string Type;  // "stage", "progress", "log", "identified", "cardid", "hint", "complete"
  device::Stage Stage = device::Stage::None;
  int Percent = 0;
  std::string Message;
  std::string Code;
  std::string Chip;
  std::string MAC;
  std::string Flash;
  std::string Port;
  std::string Session;
  std::string File;
  std::string CardID;
  std::string Status;
  bool Overwrite = false;
  bool Restarted = false;
};

// The job's event callback, called on the job's thread.
using Emit = std::function<void(const Event&)>;

}  // namespace device
