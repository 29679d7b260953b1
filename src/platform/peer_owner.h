#pragma once
// Who is on the other end of a loopback TCP connection: the account owning the client's socket.
#include <netinet/in.h>
#include <sys/types.h>

#include "util/error.h"

namespace platform {

// The client socket is gone (closed, or never found), so it has no owner to tell.
inline constexpr util::Sentinel ErrPeerUnknown{"the peer socket has no owner"};

// The user id owning the socket at `peer` that is connected to our socket at `local`, both
// IPv4 on this machine. Asks the kernel's socket diagnostics; a few microseconds. Each
// thread keeps a diagnostics socket of its own.
util::Result<uid_t> LoopbackPeerOwner(const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace platform
