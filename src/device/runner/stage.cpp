/*
 * Maps each job kind and each stage to the lowercase text used in logs and the job state document,
 * and streams that text. None gives an empty text in both maps, and so does any value outside the
 * enumerators, such as one cast from an integer.
 */
#include "device/runner/stage.h"

#include <ostream>

namespace device {

std::string_view Name(JobKind kind) {
  switch (kind) {
    case JobKind::None: return "";
    case JobKind::Flash: return "flash";
    case JobKind::Restore: return "restore";
    case JobKind::Backup: return "backup";
  }
  return "";
}

std::string_view Name(Stage stage) {
  switch (stage) {
    case Stage::None: return "";
    case Stage::Idle: return "idle";
    case Stage::Checking: return "checking";
    case Stage::Preparing: return "preparing";
    case Stage::Waiting: return "waiting";
    case Stage::Connecting: return "connecting";
    case Stage::Backup: return "backup";
    case Stage::Writing: return "writing";
    case Stage::Verifying: return "verifying";
    case Stage::CardID: return "cardid";
    case Stage::Resetting: return "resetting";
    case Stage::Done: return "done";
    case Stage::Failed: return "failed";
    case Stage::Cancelled: return "cancelled";
  }
  return "";
}

std::ostream& operator<<(std::ostream& out, JobKind kind) { return out << Name(kind); }
std::ostream& operator<<(std::ostream& out, Stage stage) { return out << Name(stage); }

}  // namespace device
