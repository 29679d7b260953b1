#pragma once
// What a device job is and where it stands. Code passes these named values; they become the
// job state document's texts only where JSON is written.
#include <iosfwd>
#include <string_view>

namespace device {

enum class JobKind {
  None,     // no job yet
  Flash,    // a play's firmware written to the gadget
  Restore,  // the factory set written back
  Backup,   // the whole flash read into a file
};

enum class Stage {
  None,  // not a stage change
  Idle,
  Checking,
  Preparing,
  Waiting,
  Connecting,
  Backup,
  Writing,
  Verifying,
  CardID,
  Resetting,
  Done,
  Failed,
  Cancelled,
};

// "flash", "restore" or "backup"; empty for None.
std::string_view Name(JobKind kind);
// "idle", "checking", ..., "cardid", ...; empty for None.
std::string_view Name(Stage stage);

// The name, for logs and test messages.
std::ostream& operator<<(std::ostream& out, JobKind kind);
std::ostream& operator<<(std::ostream& out, Stage stage);

}  // namespace device
