#pragma once
// One step report of a running device job.
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "device/runner/stage.h"

namespace device {

// What an event reports, and so which of its members it fills in.
enum class EventType {
  None,        // nothing: ignored
  Stage,       // the job moved to Stage
  Progress,    // Percent of the stage done
  Log,         // one log line, Message
  Identified,  // the chip: Chip, MAC, Flash
  CardID,      // the identity area: Status, Overwrite
  Hint,        // a device search hint: Code, and the Port it is about when there is one
  Complete,    // the job's outcome: Restarted, File, Session, CardID
};

// "stage", "progress", "log", "identified", "cardid", "hint", "complete"; empty for None.
std::string_view Name(EventType type);
std::ostream& operator<<(std::ostream& out, EventType type);

struct Event {
  EventType Type = EventType::None;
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
