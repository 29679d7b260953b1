#pragma once
// The program's own HTTP request and response. One handler answers every transport (the
// loopback listener, the window's custom URI scheme), so nothing here belongs to a listener
// library; each transport converts at its edge.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/http/body.h"
#include "desktop/http/headers.h"

namespace desktop {

// The percent-decoded form of a raw path, or nothing when it holds a malformed escape or a
// NUL byte: such a path must never reach the file system.
std::optional<std::string> DecodePath(std::string_view raw);

struct Request {
  Request() = default;
  // Splits the raw request-target into its decoded path and raw query.
  Request(std::string method, std::string target);

  std::string method;
  std::string target;      // the request-target as received
  std::string path;        // percent-decoded, without the query; "" when !pathValid
  bool pathValid = false;  // false: a malformed escape or a NUL; such a request is answered 404
  std::string query;       // the raw text after the first "?"
  Headers headers;
  Body body;
};

// What the handler answers. Transports send no body for HEAD, but keep the headers that
// describe it.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;                     // the body, unless stream is set
  std::unique_ptr<BodySource> stream;  // a body read while it is sent

  void Write(std::string_view bytes) { body.append(bytes); }
};

// Replaces the response by a plain-text rejection: the status, "text/plain; charset=utf-8",
// "nosniff", and the message with a line feed as body. Headers set earlier stay, except a
// Content-Length, which described another body.
void Reject(Response& res, int status, std::string_view message);

}  // namespace desktop
