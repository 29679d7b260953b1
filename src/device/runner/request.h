#pragma once
// What a device job needs.
#include <cstdint>
#include <memory>
#include <string>

#include "device/runner/stage.h"
#include "platform/fd.h"

namespace device {

struct Request {
  JobKind Kind = JobKind::None;  // Backup turns a restore into a full-flash backup
  std::string Port;              // serial device path; empty lets a restore find the gadget
  std::string Image;             // firmware file path (flash), for messages only: never opened
  // The firmware file, opened once by whoever checked it; the flash job reads it from its start
  // through this descriptor, so it writes the very file that was checked (flash).
  std::shared_ptr<const platform::Fd> ImageFile;
  std::string SHA256;            // expected digest, any letter case (flash)
  int64_t Size = 0;              // expected image size; 0 means no size check (flash)
  int Baud = 0;                  // 0 means kJobBaud (flash)
  std::string BackupDir;         // identity-area copies and job folders
  std::string FirmwareDir;       // the unpacked factory set (restore)
  bool FullBackup = false;       // a restore first saves the whole flash
};

}  // namespace device
