/*
 * Implements the body types over CountedBytes. These are a received Body read through an optional
 * limit, a streambuf adapter over it, a source that serves shared bytes in place, and ReadWhole,
 * which drains any source into one string of its declared size.
 */
#include "desktop/http/body.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace desktop {

Body::Body(std::string bytes, std::optional<util::Error> end)
    : bytes_(CountedBytes(std::move(bytes))), end_(std::move(end)) {}

Body::Body(CountedBytes bytes, std::optional<util::Error> end) : bytes_(std::move(bytes)), end_(std::move(end)) {}

util::Result<size_t> Body::Read(std::span<char> out) {
  if (out.empty()) return 0;
  const std::string_view bytes = bytes_.Bytes();
  size_t allowed = limit_ ? (*limit_ > pos_ ? *limit_ - pos_ : 0) : SIZE_MAX;
  bool more = pos_ < bytes.size();
  // Bytes are copied only while some remain and the limit allows. Example: 8 bytes with Limit(5)
  // yield 5, then ErrBodyTooLarge. 5 bytes with Limit(5) yield 5, then 0.
  if (more && allowed > 0) {
    size_t n = std::min({out.size(), bytes.size() - pos_, allowed});
    std::memcpy(out.data(), bytes.data() + pos_, n);
    pos_ += n;
    return n;
  }
  if ((more || end_.has_value()) && allowed == 0) return util::Fail(ErrBodyTooLarge);
  if (end_) return util::Fail(*end_);
  return 0;
}

BodyStreambuf::int_type BodyStreambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (error_) return traits_type::eof();
  auto n = body_.Read(buf_);
  if (!n) {
    error_ = n.error();
    return traits_type::eof();
  }
  if (*n == 0) return traits_type::eof();
  setg(buf_.data(), buf_.data(), buf_.data() + *n);
  return traits_type::to_int_type(*gptr());
}

namespace {

class SharedBytesSource final : public BodySource {
 public:
  explicit SharedBytesSource(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_ ? bytes_->size() : 0; }
  util::Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), static_cast<size_t>(Size()) - pos_);
    if (n > 0) std::memcpy(out.data(), bytes_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::optional<std::string_view> InPlace() const override {
    // A null pointer also counts as in place, as an empty view, so a transport sends nothing
    // rather than falling back to Read.
    if (!bytes_) return std::string_view();
    return std::string_view(*bytes_);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

}  // namespace

util::Result<std::string> ReadWhole(BodySource& source) {
  // The string is sized from Size() up front, and each Read gets only the still-unfilled tail, so
  // a source cannot write past it. A Size() of 0 returns an empty string without calling Read.
  std::string bytes(source.Size(), '\0');
  size_t at = 0;
  while (at < bytes.size()) {
    auto n = TRY(source.Read(std::span<char>(bytes.data() + at, bytes.size() - at)));
    if (n == 0) return util::Fail(util::Error::New("the body ended early"));
    at += n;
  }
  return bytes;
}

std::unique_ptr<BodySource> SharedBytes(std::shared_ptr<const std::string> bytes) {
  return std::make_unique<SharedBytesSource>(std::move(bytes));
}

}  // namespace desktop
