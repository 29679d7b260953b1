/*
 * Blocking and waiting use the same set of SIGINT and SIGTERM. pthread_sigmask and sigwait return
 * an error number rather than setting errno, so that number is passed to strerror.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

util::Status BlockStopSignals() {
  sigset_t set = stopSignals();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return util::Fail(util::Errorf("block signals: {}", std::strerror(err)));
  }
  return {};
}

util::Result<int> WaitStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  if (int err = ::sigwait(&set, &sig); err != 0) {
    return util::Fail(util::Errorf("wait for a signal: {}", std::strerror(err)));
  }
  return sig;
}

}  // namespace platform
