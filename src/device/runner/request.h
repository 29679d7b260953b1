#pragma once
// What a device job needs.
#include <cstdint>
#include <string>

#include "device/runner/stage.h"

namespace device {

struct Request {
  JobKind Kind = JobKind::None;  // Backup turns a restore into a full-flash backup
  std::string Port;              // serial device path; empty lets a restore find the gadget
  std::string Image;             // firmware file path (flash)
  std::string SHA256;            // expected digest, any letter case (flash)
  int64_t Size = 0;              // expected image size; 0 means no size check (flash)
  int Baud = 0;                  // 0 means kJobBaud (flash)
  std::string BackupDir;         // identity-area copies and job folders
  std::string FirmwareDir;       // the unpacked factory set (restore)
  bool FullBackup = false;       // a restore first saves the whole flash
};

}  // namespace device
