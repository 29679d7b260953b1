#pragma once
// A loopback HTTP client that sends bytes exactly as given, so tests can send what a library
// client would clean up (raw escapes, NUL, odd Host headers), and sees the response exactly as
// the listener wrote it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktoptest {

struct RawResponse {
  bool ok = false;      // a whole status line and header block arrived
  bool closed = false;  // the server ended the connection (rather than fall silent)
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // everything after the header block until the server closed

  std::string Header(std::string_view name) const;  // first value, "" when absent
  size_t Count(std::string_view name) const;
};

// Connects to 127.0.0.1:port, sends the request, half-closes nothing, and reads until the server
// closes (send "Connection: close"). Gives up after 30 s of silence. A server that answers before
// it has read the whole request may end the connection while the request is still being sent:
// sending stops there, and what the server answered is read.
RawResponse RawExchange(uint16_t port, std::string_view request);

// A GET-style request with Host 127.0.0.1:port and Connection: close, plus extra header lines.
std::string RawRequest(std::string_view method, std::string_view target, uint16_t port,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace desktoptest
