/*
 * Turns a Response into raw HTTP/1.1 bytes, reading a streamed body whole into memory first, for
 * sending outside the listener library.
 */
#include "desktop/http/direct_answer.h"

#include <optional>
#include <string>
#include <utility>

#include "desktop/http/body.h"

namespace desktop {

namespace {

bool breaksLine(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::optional<std::string> DirectAnswer(Response& res, std::string_view reason) {
  // A stream, when present, replaces whatever was in res.body.
  std::string body = std::move(res.body);
  if (res.stream) {
    auto whole = ReadWhole(*res.stream);
    if (!whole) return std::nullopt;
    body = std::move(*whole);
    res.stream.reset();
  }
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : res.headers.All()) {
    // The response's own Content-Length and Connection fields are left out and written again
    // below, so they always match the body sent and the closing. A field with CR or LF in it is
    // dropped, since it would break the line framing.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection") || breaksLine(name) || breaksLine(value)) {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

}  // namespace desktop
