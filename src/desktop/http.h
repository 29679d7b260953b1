#pragma once
// The program's own HTTP request and response. One handler answers every transport (the
// loopback listener, the window's custom URI scheme), so nothing here belongs to a listener
// library; each transport converts at its edge.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace desktop {

// Header fields in the order they were added; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of the field, or "" when it is absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Leaves exactly this one value for the field, where its first value stood.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// ASCII case-insensitive equality, the way header names and range units compare.
bool EqualFold(std::string_view a, std::string_view b);

// Reading past a body's limit, or past the part of an oversized body that the transport kept.
inline constexpr util::Sentinel ErrBodyTooLarge{"request body too large"};

// A request body as the transport delivered it, read front to back.
class Body {
 public:
  Body() = default;
  // The bytes received. `end` is what reading past them fails with: nothing for a body that
  // ended there, ErrBodyTooLarge when the client sent more than the transport keeps, or the
  // transport's read error.
  explicit Body(std::string bytes, std::optional<util::Error> end = std::nullopt);

  // Lets at most max bytes, counted from the start, be read; reading past them fails with
  // ErrBodyTooLarge.
  void Limit(size_t max) { limit_ = max; }
  // The next bytes, at most out.size(); 0 at the end of the body.
  util::Result<size_t> Read(std::span<char> out);

 private:
  std::string bytes_;
  size_t pos_ = 0;
  std::optional<util::Error> end_;
  std::optional<size_t> limit_;
};

// A body as a std::streambuf, for readers that take a stream: a JSON parser reading one value
// stops after it, so what follows is never read. A failed read ends the stream like its end
// would; Error() then says why.
class BodyStreambuf : public std::streambuf {
 public:
  explicit BodyStreambuf(Body& body) : body_(body) {}
  const std::optional<util::Error>& Error() const { return error_; }

 protected:
  int_type underflow() override;

 private:
  Body& body_;
  std::array<char, 4096> buf_{};
  std::optional<util::Error> error_;
};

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

// A body produced while it is sent, so a large file never sits whole in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The number of bytes Read yields in all.
  virtual uint64_t Size() const = 0;
  // The next bytes, at most out.size(); 0 only after Size() bytes. A failure ends the response
  // early: the transport drops the connection rather than send a short body.
  virtual util::Result<size_t> Read(std::span<char> out) = 0;
};

// A body sent from bytes that many responses share and nobody changes, such as a cached
// document: each response reads them in place, none takes a copy of its own.
std::unique_ptr<BodySource> SharedBytes(std::shared_ptr<const std::string> bytes);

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
