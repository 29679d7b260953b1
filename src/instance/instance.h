#pragma once
// One running program per state folder: an exclusive lock on "instance.lock" there, held for the
// whole run by an open descriptor.
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/error.h"

namespace instance {

inline constexpr util::Sentinel ErrAlreadyRunning{"Ovelio 玩法社区已在运行，请切换回已有窗口"};

inline constexpr std::string_view LockFileName = "instance.lock";

// Holds the lock until Release or destruction. The file itself stays, empty, on disk.
class Lock {
 public:
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) = delete;
  ~Lock() { Release(); }

  // Unlocks, then closes; both results are of no use and ignored. Later calls do nothing.
  void Release();

 private:
  friend util::Result<Lock> Acquire(const std::string& folder);
  explicit Lock(platform::Fd fd) : fd_(std::move(fd)) {}
  platform::Fd fd_;
};

// Opens (creating it 0600, never truncating) and locks the folder's lock file. The folder must
// exist. An open error comes back as it is ("open <path>: <reason>"); a lock that cannot be
// taken, whatever the reason, is ErrAlreadyRunning.
util::Result<Lock> Acquire(const std::string& folder);

}  // namespace instance
