// The owner of a loopback client's socket, told by the kernel over real sockets.
#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "platform/fd.h"

namespace {

// A listener, one client connected to it and the accepted end.
struct Pair {
  // Created with the object; the constructor binds it to a loopback address with port 0, so the
  // kernel picks a free port, and getsockname then records that port in `local`.
  platform::Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::optional<platform::Fd> client;
  std::optional<platform::Fd> accepted;
  sockaddr_in local{};
  sockaddr_in peer{};

  // Uses EXPECT rather than ASSERT, so a failed step is reported and the remaining steps still
  // run. After it, `peer` holds the client's address as the accepting side sees it. The (peer,
  // local) pair is what LoopbackPeerOwner is asked about.
  Pair() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.Get(), 4), 0);
    socklen_t len = sizeof local;
    EXPECT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    client.emplace(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client->Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    len = sizeof peer;
    accepted.emplace(::accept4(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    EXPECT_GE(accepted->Get(), 0);
  }
};

TEST(PeerOwner, AClientOfThisProcessIsOwnedByItsUser) {
  Pair p;
  // Both ends belong to this process, so the owner found must be this process's real user.
  auto owner = platform::LoopbackPeerOwner(p.peer, p.local);
  ASSERT_TRUE(owner.has_value()) << owner.error().Message();
  EXPECT_EQ(*owner, ::getuid());
}

TEST(PeerOwner, AClientThatHasClosedHasNoOwner) {
  Pair p;
  // Destroying the client Fd closes its end, so no live socket matches the pair any longer.
  p.client.reset();
  auto owner = platform::LoopbackPeerOwner(p.peer, p.local);
  ASSERT_FALSE(owner.has_value());
  EXPECT_TRUE(owner.error().Is(platform::ErrPeerUnknown)) << owner.error().Message();
}

TEST(PeerOwner, AnAddressNobodyUsesHasNoOwner) {
  Pair p;
  sockaddr_in nobody = p.peer;
  // The port is converted to host order before its lowest bit is flipped, so the result is a
  // neighbouring port number, e.g. 40001 becomes 40000, which the test takes to be unused.
  nobody.sin_port = htons(static_cast<uint16_t>(ntohs(p.peer.sin_port) ^ 1));
  auto owner = platform::LoopbackPeerOwner(nobody, p.local);
  ASSERT_FALSE(owner.has_value());
  EXPECT_TRUE(owner.error().Is(platform::ErrPeerUnknown)) << owner.error().Message();
}

}  // namespace
