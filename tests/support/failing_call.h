#pragma once
// System calls made to fail, or held, on one thread: for the code that handles failures no
// ordinary folder gives, and for what another account could do between two steps of that code.
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/fd.h"

namespace testsupport {

// From now on, on the calling thread only (and threads it starts), fstat(2) fails with err;
// looking up a name (stat, fstatat with a name) is unaffected. False where the system allows no
// such filter; nothing changed then.
bool FailFstatOnThisThread(int err);

// The same for fchmod(2).
bool FailFchmodOnThisThread(int err);

// While one lives, each mkdir(2) and mkdirat(2) of the thread that armed it (and of threads that
// thread starts from then on) waits until `before` has run, on a thread of its own, with the path
// as the call names it; then the call goes ahead as it was made. It must outlive those calls: one
// made once it is gone fails with ENOSYS.
class HeldMkdir {
 public:
  using Before = std::function<void(std::string_view path)>;
  // Nothing where the system allows no such filter; nothing changed then.
  static std::unique_ptr<HeldMkdir> Arm(Before before);
  ~HeldMkdir();
  HeldMkdir(const HeldMkdir&) = delete;
  HeldMkdir& operator=(const HeldMkdir&) = delete;

 private:
  // Only Arm makes one.
  struct Key {
    explicit Key() = default;
  };

 public:
  HeldMkdir(Key, platform::Fd stop) : stop_(std::move(stop)) {}

 private:

  platform::Fd stop_;  // an eventfd: the watcher ends once it is written
  std::jthread watcher_;
};

}  // namespace testsupport
