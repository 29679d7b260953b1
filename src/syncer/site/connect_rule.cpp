/*
 * Decides, connection by connection, whether the client may reach an address. Socket addresses and
 * URL hosts are classed as local by the IPv4 and IPv6 helpers, and URLs are split into lower-case
 * scheme, host and port with curl's URL API. connectRule ties these together: the constructor
 * records the origin's place and whether it is local, avoidPort may change the listener port at
 * any time, and refuse reads that port atomically. refuse first keeps every request off the
 * program's own listener. After at least one redirect it lets the origin itself through and
 * otherwise blocks local destinations, judged by the URL's host when proxied and by the socket
 * address when not.
 */
#include "syncer/site/connect_rule.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/format.h"

namespace syncer {

namespace {

bool localV4(const uint8_t b[4]) {
  return b[0] == 0 ||                             // unspecified, "this network"
         b[0] == 127 ||                           // loopback
         b[0] == 10 ||                            // private
         (b[0] == 172 && (b[1] & 0xf0) == 16) ||  // private 172.16/12
         (b[0] == 192 && b[1] == 168) ||          // private
         (b[0] == 169 && b[1] == 254);            // link-local
}

bool localV6(const uint8_t b[16]) {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) return localV4(b + 12);
  bool zeroHead = true;
  // The first 15 bytes must be zero; the last byte then tells :: (0) from ::1 (1).
  for (int i = 0; i < 15; i++) zeroHead = zeroHead && b[i] == 0;
  if (zeroHead && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
  // The mask drops the lowest bit, so both fc and fd match.
  if ((b[0] & 0xfe) == 0xfc) return true;                   // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;   // site-local fec0::/10, the old private
  return false;
}

uint16_t portOf(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  // Other families give 0, which never equals a nonzero own port.
  return 0;
}

bool loopbackOrUnspecified(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
    return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  }
  if (addr->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    return IN6_IS_ADDR_V4MAPPED(&a) && (b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0));
  }
  return false;
}

// "address:port", IPv6 in brackets.
std::string endpoint(const sockaddr* addr) {
  // INET6_ADDRSTRLEN is large enough for text of either family.
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text.data(), text.size());
    return fmt::format("{}:{}", text.data(), portOf(addr));
  }
  if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text.data(), text.size());
    return fmt::format("[{}]:{}", text.data(), portOf(addr));
  }
  return "an address of family " + std::to_string(addr->sa_family);
}

struct urlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct textFree {
  void operator()(char* s) const { curl_free(s); }
};

// Scheme, host and port (the scheme's default when none is given) in lower case; nothing when
// the text does not parse.
std::optional<std::array<std::string, 3>> placeOf(std::string_view url) {
  std::unique_ptr<CURLU, urlFree> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so an odd scheme is compared rather than
  // rejected.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  std::array<std::string, 3> out;
  const std::array<CURLUPart, 3> parts = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (size_t i = 0; i < parts.size(); i++) {
    char* raw = nullptr;
    if (curl_url_get(u.get(), parts[i], &raw, CURLU_DEFAULT_PORT) != CURLUE_OK || !raw) {
      // The port slot stays empty; the place is still returned.
      if (parts[i] == CURLUPART_PORT) continue;  // a scheme without a default port
      return std::nullopt;
    }
    std::unique_ptr<char, textFree> s(raw);
    out[i] = util::Lower(s.get());
  }
  return out;
}

}  // namespace

bool localAddress(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    return localV4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr));
  }
  if (addr->sa_family == AF_INET6) {
    return localV6(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr));
  }
  return false;
}

bool localHost(std::string_view host) {
  std::string h = util::Lower(host);
  // "[::1]" becomes "::1" so inet_pton can read it.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // "fe80::1%eth0" becomes "fe80::1".
  if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);  // an IPv6 zone
  if (h == "localhost" || h == "localhost." || h.ends_with(".localhost") || h.ends_with(".localhost.")) return true;
  in_addr v4{};
  // Only literals and localhost names are recognised; any other name gives false without a lookup.
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return localV4(reinterpret_cast<const uint8_t*>(&v4));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return localV6(reinterpret_cast<const uint8_t*>(&v6));
  return false;
}

bool environmentProxy() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as no proxy.
    if (value && *value) return true;
  }
  return false;
}

connectRule::connectRule(std::string_view origin, bool proxied) : proxied_(proxied) {
  // When the origin does not parse, the fields stay empty and originLocal_ stays false.
  if (auto place = placeOf(origin)) {
    scheme_ = (*place)[0];
    host_ = (*place)[1];
    port_ = (*place)[2];
    originLocal_ = localHost(host_);
  }
}

std::optional<std::string> connectRule::refuse(std::string_view url, long redirects, const sockaddr* addr) const {
  // Read once, so both listener checks use the same port even if avoidPort runs concurrently.
  const uint16_t own = ownPort_.load();
  if (own != 0 && portOf(addr) == own && loopbackOrUnspecified(addr)) {
    return fmt::format("refusing to connect to {}: the program's own listener", endpoint(addr));
  }
  const auto place = placeOf(url);
  if (proxied_ && place) {
    const std::string& host = (*place)[1];
    const std::string& port = (*place)[2];
    if (own != 0 && port == std::to_string(own) && localHost(host)) {
      return fmt::format("refusing to connect to {}:{}: the program's own listener", host, port);
    }
  }
  // The first request (no redirect yet) and every request of a local origin pass once the listener
  // checks are done.
  if (redirects == 0 || originLocal_) return std::nullopt;
  // A redirect back to the origin goes where the user pointed the program.
  if (place && (*place)[0] == scheme_ && (*place)[1] == host_ && (*place)[2] == port_) return std::nullopt;
  if (proxied_) {
    // Through a proxy the host is judged as written, because addr is the proxy's address.
    if (place && !localHost((*place)[1])) return std::nullopt;
    // A URL that does not parse is refused, and the message then quotes the whole URL.
    return fmt::format("refusing to follow a redirect to {}: a local address", place ? (*place)[1] : std::string(url));
  }
  if (!localAddress(addr)) return std::nullopt;
  return fmt::format("refusing to follow a redirect to {}: a local address", endpoint(addr));
}

}  // namespace syncer
