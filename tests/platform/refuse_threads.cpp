// Stands in front of the C library's pthread_create for the whole test program.
#include "refuse_threads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

// `active` turns refusal on, `allowance` counts the creations still let through, and `refusals`
// counts the EAGAIN results returned.
std::atomic<bool> active{false};
std::atomic<int> allowance{0};
std::atomic<int> refusals{0};

std::mutex holdMu;
std::condition_variable holdCv;
bool holdNext = false;  // the next creation waits for Started
bool holdReleased = false;

using createFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

createFn realCreate() {
  // RTLD_NEXT finds the next pthread_create after this one in lookup order. The static is
  // initialised only once, even when threads race to it.
  static const createFn real = reinterpret_cast<createFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  // fetch_sub returns the value before the decrement. With `allowed` 2, the first two calls see 2
  // and 1 and pass; the third sees 0 and is refused, and later calls go further below zero.
  if (active.load() && allowance.fetch_sub(1) <= 0) {
    refusals.fetch_add(1);
    return EAGAIN;
  }
  bool hold = false;
  {
    std::lock_guard lock(holdMu);
    // exchange consumes the request, so only one creation is held. `holdReleased` is cleared
    // before the real create, so the new thread's Started can only land after it; the predicate
    // then catches it even if it comes before the wait begins.
    hold = std::exchange(holdNext, false);
    holdReleased = false;
  }
  int rc = realCreate()(thread, attr, start, arg);
  if (rc == 0 && hold) {
    std::unique_lock lock(holdMu);
    holdCv.wait_for(lock, std::chrono::minutes(1), [] { return holdReleased; });
  }
  return rc;
}

namespace testthreads {

Refusal::Refusal(int allowed) {
  (void)realCreate();  // resolved before any refusal
  allowance.store(allowed);
  refusals.store(0);
  active.store(true);
}

Refusal::~Refusal() { active.store(false); }

int Refusal::refused() const { return refusals.load(); }

HeldStart::HeldStart() {
  (void)realCreate();
  std::lock_guard lock(holdMu);
  holdNext = true;
}

HeldStart::~HeldStart() {
  std::lock_guard lock(holdMu);
  holdNext = false;
}

void HeldStart::Started() {
  std::lock_guard lock(holdMu);
  holdReleased = true;
  holdCv.notify_all();
}

}  // namespace testthreads
