#include "support/failing_call.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace testsupport {

namespace {

// A seccomp filter on the calling thread: the system calls `calls` are answered with action; with
// flagArg given, only while that argument has one of the bits in flags. Every other call goes
// through. The result is what seccomp(2) gave: the listener's descriptor with
// SECCOMP_FILTER_FLAG_NEW_LISTENER, else 0; -1 where no filter could be set.
int filterCalls(std::initializer_list<long> calls, int flagArg, uint32_t flags, uint32_t action,
                unsigned filterFlags) {
#if defined(__x86_64__)
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  // A match jumps over the other tests and the "allow" after them.
  uint8_t ahead = static_cast<uint8_t>(calls.size());
  for (long nr : calls) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), ahead--, 0));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (flagArg >= 0) {
    // The argument's low word, on this little-endian machine.
    const auto arg = static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * static_cast<size_t>(flagArg));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  struct sock_fprog prog = {static_cast<unsigned short>(code.size()), code.data()};
  // Both are the calling thread's own, inherited only by threads it starts, and end with it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, filterFlags, &prog));
#else
  (void)calls, (void)flagArg, (void)flags, (void)action, (void)filterFlags;
  return -1;
#endif
}

uint32_t failWith(int err) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA); }

// Answers each held call once `before` has run, until stop is written or no thread is left that
// the filter holds.
void watch(const platform::Fd& listener, int stop, const HeldMkdir::Before& before) {
  struct seccomp_notif_sizes sizes {};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  // The kernel's records may be larger than this header's.
  std::vector<unsigned char> request(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<unsigned char> response(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  for (;;) {
    pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      std::fill(request.begin(), request.end(), 0);
      auto* req = reinterpret_cast<seccomp_notif*>(request.data());
      // A call interrupted meanwhile is gone (ENOENT); the next one is waited for.
      if (::ioctl(listener.Get(), SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;
      // The caller is a thread of this process, stopped in the call: its path is readable here.
      const int pathArg = req->data.nr == SYS_mkdirat ? 1 : 0;
      before(reinterpret_cast<const char*>(static_cast<uintptr_t>(req->data.args[pathArg])));
      std::fill(response.begin(), response.end(), 0);
      auto* resp = reinterpret_cast<seccomp_notif_resp*>(response.data());
      resp->id = req->id;
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      (void)::ioctl(listener.Get(), SECCOMP_IOCTL_NOTIF_SEND, resp);
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
  }
}

}  // namespace

// glibc's fstat is newfstatat(fd, "", buf, AT_EMPTY_PATH).
bool FailFstatOnThisThread(int err) {
  return filterCalls({SYS_newfstatat}, 3, AT_EMPTY_PATH, failWith(err), 0) == 0;
}

bool FailFchmodOnThisThread(int err) { return filterCalls({SYS_fchmod}, -1, 0, failWith(err), 0) == 0; }

std::unique_ptr<HeldMkdir> HeldMkdir::Arm(Before before) {
  platform::Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.Get() < 0) return nullptr;
  auto held = std::make_unique<HeldMkdir>(Key{}, std::move(stop));
  // Started before the filter is set, so that the watcher is not held itself.
  std::promise<int> listener;
  auto got = listener.get_future();
  held->watcher_ = std::jthread([stop = held->stop_.Get(), before = std::move(before), got = std::move(got)]() mutable {
    const platform::Fd fd(got.get());
    if (fd.Get() >= 0) watch(fd, stop, before);
  });
  const int fd = filterCalls({SYS_mkdir, SYS_mkdirat}, -1, 0, SECCOMP_RET_USER_NOTIF,
                             SECCOMP_FILTER_FLAG_NEW_LISTENER);
  listener.set_value(fd);
  if (fd < 0) return nullptr;
  return held;
}

HeldMkdir::~HeldMkdir() {
  const uint64_t one = 1;
  (void)::write(stop_.Get(), &one, sizeof one);
}

}  // namespace testsupport
