#pragma once
// The machine codes this program gives its failures and refusals: one closed set, turned into
// text only where JSON is written (Name).
#include <optional>
#include <string_view>

namespace util {

enum class Code {
  // Anything without a code of its own, faults included.
  Other,
  // Another job or fetch is running.
  Busy,
  // Stopped on request.
  Cancelled,
  // The library's jobs and fetches.
  Network,
  Target,
  DiskSpace,
  RateLimited,
  // The device jobs.
  NoDevice,
  NotFound,
  WrongChip,
  FlashSize,
  Secure,
  CardIDChanged,
  Backup,
  Firmware,
  Image,
  Checksum,
  ImageChip,
  Connect,
  Write,
  // The local API's own refusals.
  NoIndex,
  NoLibrary,
  NoPicker,
  NoFirmware,
  NotReady,
  NotCancellable,
  NotEmpty,
  Path,
  Port,
  BackupDir,
  Driver,
  Request,
  Worker,
  // The library's index is being read: asked again shortly, the answer comes.
  Loading,
};

// The code's text in the JSON documents and answers: "other", "busy", "disk_space", ...
std::string_view Name(Code code);
// The text of a code, or "" for none.
std::string_view Name(const std::optional<Code>& code);

}  // namespace util
