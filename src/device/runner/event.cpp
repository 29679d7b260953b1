/*
 * Maps each event type to its lowercase wire name and streams that name; None and any value
 * outside the listed enumerators both give an empty string.
 */
#include "device/runner/event.h"

#include <ostream>

namespace device {

std::string_view Name(EventType type) {
  switch (type) {
    case EventType::None: return "";
    case EventType::Stage: return "stage";
    case EventType::Progress: return "progress";
    case EventType::Log: return "log";
    case EventType::Identified: return "identified";
    case EventType::CardID: return "cardid";
    case EventType::Hint: return "hint";
    case EventType::Complete: return "complete";
  }
  return "";
}

std::ostream& operator<<(std::ostream& out, EventType type) { return out << Name(type); }

}  // namespace device
