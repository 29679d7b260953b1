#pragma once
// The requests handed to the job manager.
#include <cstdint>
#include <string>

#include "device/runner/stage.h"

namespace flasher {

// A flash request. The image is the play's "firmware.bin" in the library folder.
struct Job {
  std::string Slug;       // the play
  std::string Port;       // serial device path
  std::string Library;    // the library folder
  std::string SHA256;     // expected digest, hexadecimal
  int64_t Size = 0;       // expected size in bytes
  int Baud = 0;           // write baud rate; 0 means 460800
  std::string BackupDir;  // folder for identity-area copies
};

// A factory restore or full-flash backup request.
struct RestoreRequest {
  std::string FirmwareDir;  // the unpacked factory set
  std::string BackupDir;
  bool FullBackup = false;  // a restore first saves the whole flash
  // Backup for a full-flash backup; anything else is a factory restore.
  device::JobKind Kind = device::JobKind::Restore;
};

}  // namespace flasher
