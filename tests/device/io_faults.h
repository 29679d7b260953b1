#pragma once
// Faults of the file system for one test at a time: a volume that fills up, or a sync that
// fails, for the files (or only the folders) whose path contains a given text. This test program's own write() and
// fsync() stand in front of the C library's, so the code under test meets a fault exactly
// where a full disk or a failing device would meet it; every other file is left alone.
#include <cstdint>
#include <string>

namespace iofault {

struct Plan {
  std::string pathPart;       // the files affected: their path contains this
  int64_t spaceLeft = -1;     // bytes they may still take in all; then "No space left on device"
  bool syncFails = false;     // fsync fails with "Input/output error"
  bool foldersOnly = false;   // only folders are affected, never the files in them
};

void Arm(Plan plan);
void Disarm();

// Arms a plan for the life of the object.
struct Armed {
  explicit Armed(Plan plan) { Arm(std::move(plan)); }
  ~Armed() { Disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

}  // namespace iofault
