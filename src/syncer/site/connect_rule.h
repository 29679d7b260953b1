#pragma once
// Where a request of the client may connect. The site's answers lead the client on through
// redirects, so a hostile site could make it knock at services on the user's own machine or
// network, and read back through the retries whether they answer. Checked on the address about
// to be used, before any connection is made.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace syncer {

// A loopback, private, link-local or unspecified address (IPv4, IPv6, IPv4 mapped into IPv6).
bool localAddress(const sockaddr* addr);
// A host of a URL that names such an address: an IP literal of one (brackets allowed) or
// "localhost" and the names below it.
bool localHost(std::string_view host);

// Whether curl takes a proxy from the environment (http_proxy, https_proxy, all_proxy).
bool environmentProxy();

class connectRule {
 public:
  // The origin every request starts from; an origin that does not parse counts as not local.
  // Through a proxy the address a request connects to is the proxy's: then only the URL of a
  // hop tells where it goes, and its host is checked as written.
  connectRule(std::string_view origin, bool proxied);
  connectRule(const connectRule&) = delete;
  connectRule& operator=(const connectRule&) = delete;

  // The port of the program's own listener on the loopback address (0: none).
  void avoidPort(uint16_t port) { ownPort_.store(port); }

  // Why a connection to addr may not be made, or nothing when it may. url is the URL being
  // fetched and redirects the number of redirects followed to reach it. Never the program's own
  // listener; after a redirect to another place than the origin, no local address unless the
  // origin names one itself.
  std::optional<std::string> refuse(std::string_view url, long redirects, const sockaddr* addr) const;

 private:
  std::string scheme_, host_, port_;  // of the origin, lower case, the port always given
  bool originLocal_ = false;
  const bool proxied_;
  std::atomic<uint16_t> ownPort_{0};
};

}  // namespace syncer
