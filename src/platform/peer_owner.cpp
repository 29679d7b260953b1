#include "platform/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/fd.h"

namespace platform {

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// One diagnostics socket per thread: lookups on different threads never wait for each other.
util::Result<int> diagSocket() {
  thread_local std::optional<Fd> sock;
  if (!sock) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.Get() < 0) return util::Fail(SysError("socket", "sock_diag", errno));
    // An answer always comes at once; the bound only guards against a kernel that never answers.
    timeval tv{1, 0};
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // best-effort
    sock.emplace(std::move(fd));
  }
  return sock->Get();
}

}  // namespace

util::Result<uid_t> LoopbackPeerOwner(const sockaddr_in& peer, const sockaddr_in& local) {
  int fd = TRY(diagSocket());
  thread_local uint32_t seq = 0;
  DiagRequest req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;  // an exact lookup, not a dump
  req.header.nlmsg_seq = ++seq;
  req.body.sdiag_family = AF_INET;
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0u;
  // Looked up from the client's side (source = the peer), the socket found is the client's own;
  // the other way round it would be ours, owned by us whoever connected.
  req.body.id.idiag_sport = peer.sin_port;
  req.body.id.idiag_dport = local.sin_port;
  req.body.id.idiag_src[0] = peer.sin_addr.s_addr;
  req.body.id.idiag_dst[0] = local.sin_addr.s_addr;
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return util::Fail(SysError("send", "sock_diag", errno));
  }
  alignas(nlmsghdr) std::array<char, 8192> buf;
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(SysError("recv", "sock_diag", errno));
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req.header.nlmsg_seq) continue;  // a late answer to an earlier lookup
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) return util::Fail(ErrPeerUnknown);
        return util::Fail(SysError("lookup", "sock_diag", -e->error));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // No inode: the client has closed already and what is left (an orphan, TIME_WAIT) carries
      // no owner worth believing.
      if (msg->idiag_inode == 0) return util::Fail(ErrPeerUnknown);
      return static_cast<uid_t>(msg->idiag_uid);
    }
  }
}

}  // namespace platform
