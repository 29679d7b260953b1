#include "platform/open_files.h"

#include <sys/resource.h>

#include <atomic>

namespace platform {

namespace {

// The soft limit before the first raise; 0 while nothing was raised.
std::atomic<rlim_t> started{0};

}  // namespace

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      rlim_t none = 0;
      started.compare_exchange_strong(none, lim.rlim_cur);
      lim = raised;
    }
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

void RestoreOpenFileLimit() {
  rlim_t soft = started.load();
  if (soft == 0) return;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = soft;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);  // best-effort: the program then has more, not less
}

}  // namespace platform
