// Loaded in front of the C library into a program under test (LD_PRELOAD): once the program's
// main function runs, the system refuses every new thread, as it does when the process or the
// account has reached its limit. Threads that libraries start while they load are let through.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> mainRuns{false};

using mainFn = int (*)(int, char**, char**);
using startMainFn = int (*)(mainFn, int, char**, void (*)(), void (*)(), void (*)(), void*);
using createFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

mainFn programMain;

int refusingMain(int argc, char** argv, char** envp) {
  mainRuns = true;
  return programMain(argc, argv, envp);
}

}  // namespace

extern "C" int __libc_start_main(mainFn main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtldFini)(), void* stackEnd) {
  programMain = main;
  auto real = reinterpret_cast<startMainFn>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  return real(refusingMain, argc, argv, init, fini, rtldFini, stackEnd);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  if (mainRuns) return EAGAIN;
  static const auto real = reinterpret_cast<createFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}
