/*
 * Implements the raw test client. RawExchange connects to the loopback address, writes the request
 * bytes exactly as given, and reads until the server closes or 30 s pass in silence; parse then
 * splits what arrived into a status, header pairs and a body. Header and Count match names
 * case-insensitively with EqualFold, so repeated headers stay visible to tests.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/http/message.h"

namespace desktoptest {

// Returns the value of the first header whose name matches.
std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (desktop::EqualFold(k, name)) return v;
  }
  return "";
}

// Each match adds the bool as 1, so two Host lines count 2.
size_t RawResponse::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) n += desktop::EqualFold(k, name);
  return n;
}

namespace {

// Needs a CRLF CRLF header end and a status line that starts with "HTTP/1.1 "; otherwise ok stays
// false. The status is the three characters after that prefix. Each header line is split at its
// first colon, with leading blanks dropped from the value.
RawResponse parse(const std::string& raw, bool closed) {
  RawResponse r;
  r.closed = closed;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  // end + 2 is where the empty line starts, so the loop stops before it.
  while (pos < end + 2) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  r.ok = true;
  return r;
}

}  // namespace

RawResponse RawExchange(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // With these timeouts, recv and send fail after 30 s without progress; closed then stays false.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL keeps a server that closed early from raising SIGPIPE; a failed send only
      // stops sending, and the reply is still read.
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        // A clean end (0) or a reset counts as closed, but a timeout does not.
        closed = n == 0 || errno == ECONNRESET;
        break;
      }
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return parse(raw, closed);
}

std::string RawRequest(std::string_view method, std::string_view target, uint16_t port,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

}  // namespace desktoptest
