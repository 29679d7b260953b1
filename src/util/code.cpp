/*
 * Maps each Code to the snake_case text written into JSON; the optional overload gives an empty
 * view when there is no code.
 */
#include "util/code.h"

namespace util {

std::string_view Name(Code code) {
  // With no default label, a compiler's switch warning can point out an enumerator left out here.
  switch (code) {
    case Code::Other: return "other";
    case Code::Busy: return "busy";
    case Code::Cancelled: return "cancelled";
    case Code::Network: return "network";
    case Code::Target: return "target";
    case Code::DiskSpace: return "disk_space";
    case Code::RateLimited: return "rate_limited";
    case Code::NoDevice: return "no_device";
    case Code::NotFound: return "not_found";
    case Code::WrongChip: return "wrong_chip";
    case Code::FlashSize: return "flash_size";
    case Code::Secure: return "secure";
    // The text is "cardid_changed", with no underscore between card and id.
    case Code::CardIDChanged: return "cardid_changed";
    case Code::Backup: return "backup";
    case Code::Firmware: return "firmware";
    case Code::Image: return "image";
    case Code::Checksum: return "checksum";
    case Code::ImageChip: return "image_chip";
    case Code::Connect: return "connect";
    case Code::Write: return "write";
    case Code::NoIndex: return "no_index";
    case Code::NoLibrary: return "no_library";
    case Code::NoPicker: return "no_picker";
    case Code::NoFirmware: return "no_firmware";
    case Code::NotReady: return "not_ready";
    case Code::NotCancellable: return "not_cancellable";
    case Code::NotEmpty: return "not_empty";
    case Code::Path: return "path";
    case Code::Port: return "port";
    case Code::BackupDir: return "backup_dir";
    case Code::Driver: return "driver";
    case Code::Request: return "request";
    case Code::Worker: return "worker";
    case Code::Loading: return "loading";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it gives
  // the same text as Code::Other.
  return "other";
}

std::string_view Name(const std::optional<Code>& code) { return code ? Name(*code) : std::string_view(); }

}  // namespace util
