#pragma once
// Request and response bodies: a received body read front to back, and a body produced while it
// is sent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

#include "desktop/http/held_bytes.h"
#include "util/error.h"

namespace desktop {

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
  // The same, of bytes counted against a bound: they stay counted until the body is dropped.
  explicit Body(CountedBytes bytes, std::optional<util::Error> end = std::nullopt);

  // Lets at most max bytes, counted from the start, be read; reading past them fails with
  // ErrBodyTooLarge.
  void Limit(size_t max) { limit_ = max; }
  // The next bytes, at most out.size(); 0 at the end of the body.
  util::Result<size_t> Read(std::span<char> out);

 private:
  CountedBytes bytes_;
  size_t pos_ = 0;  // bytes read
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

// A body produced while it is sent, so a large file never sits whole in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The number of bytes Read yields in all.
  virtual uint64_t Size() const = 0;
  // The next bytes, at most out.size(); 0 only after Size() bytes. A failure ends the response
  // early: the transport drops the connection rather than send a short body.
  virtual util::Result<size_t> Read(std::span<char> out) = 0;
  // The whole body when it already lies in memory that lives as long as this source: a
  // transport may then send it from there instead of reading it piece by piece.
  virtual std::optional<std::string_view> InPlace() const { return std::nullopt; }
};

// All of a source's bytes, for a transport that takes a body as one block of known length. An
// error when the source fails, or ends before its size ("the body ended early").
util::Result<std::string> ReadWhole(BodySource& source);

// A body sent from bytes that many responses share and nobody changes, such as a cached
// document: each response reads them in place, none takes a copy of its own.
std::unique_ptr<BodySource> SharedBytes(std::shared_ptr<const std::string> bytes);

}  // namespace desktop
