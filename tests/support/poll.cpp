#include "support/poll.h"

#include <thread>

namespace testsupport {

// Calls done, sleeping a millisecond between calls, until it holds or steady-clock time passes now
// plus limit.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Tested only after done has failed, so a done that holds on the last check still returns
    // true.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
