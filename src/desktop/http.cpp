/*
 * Implements the transport-neutral HTTP types. Headers keeps name/value pairs in insertion order,
 * and every lookup is a linear scan through EqualFold. Body is read front to back, either directly
 * or through BodyStreambuf, which refills a fixed buffer from Body::Read. Request decodes its
 * target once when built, and Reject rewrites a Response in place.
 */
#include "desktop/http.h"

#include <algorithm>
#include <cstring>

namespace desktop {

bool EqualFold(std::string_view a, std::string_view b) {
  // Only ASCII letters fold, so any other byte, including those above 0x7F, must match exactly.
  // Unequal lengths fail before any byte is compared.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Example: for fields a:1, B:2, A:3, Set("A", "x") gives a:x, B:2. The first field keeps its
  // position and its own spelling of the name, and later duplicates are removed.
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// Appends without looking for an existing field, so repeated names stay in order for Values to
// return.
void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

Body::Body(std::string bytes, std::optional<util::Error> end) : bytes_(std::move(bytes)), end_(std::move(end)) {}

util::Result<size_t> Body::Read(std::span<char> out) {
  if (out.empty()) return 0;
  // With no limit every byte is allowed, and at or past the limit none are. Example: 8 bytes with
  // Limit(5) read 5, then the next call finds nothing allowed while bytes remain and fails with
  // ErrBodyTooLarge. 5 bytes with Limit(5) read 5, then return 0.
  size_t allowed = limit_ ? (*limit_ > pos_ ? *limit_ - pos_ : 0) : SIZE_MAX;
  size_t n = std::min({out.size(), bytes_.size() - pos_, allowed});
  if (n > 0) {
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool more = pos_ < bytes_.size() || end_.has_value();
  // Reaching the limit takes precedence over a stored end error, so the caller sees
  // ErrBodyTooLarge first.
  if (more && allowed == 0) return util::Fail(ErrBodyTooLarge);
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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // A '%' needs two characters after it, so a trailing "%4" or a lone "%" is refused.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hexValue(raw[i + 1]);
      int lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so both a literal NUL and "%00" are refused. Decoding happens once:
    // "%252F" yields "%2F", not "/".
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

Request::Request(std::string m, std::string t) : method(std::move(m)), target(std::move(t)) {
  std::string_view rawPath = target;
  if (auto q = rawPath.find('?'); q != std::string_view::npos) {
    query = std::string(rawPath.substr(q + 1));
    rawPath = rawPath.substr(0, q);
  }
  if (auto decoded = DecodePath(rawPath)) {
    path = std::move(*decoded);
    pathValid = true;
  }
}

namespace {

class SharedBytesSource final : public BodySource {
 public:
  explicit SharedBytesSource(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_ ? bytes_->size() : 0; }
  util::Result<size_t> Read(std::span<char> out) override {
    // A null pointer gives size 0, so n is 0 and the pointer is never dereferenced. After the end,
    // every call returns 0.
    size_t n = std::min(out.size(), static_cast<size_t>(Size()) - pos_);
    if (n > 0) std::memcpy(out.data(), bytes_->data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<BodySource> SharedBytes(std::shared_ptr<const std::string> bytes) {
  return std::make_unique<SharedBytesSource>(std::move(bytes));
}

void Reject(Response& res, int status, std::string_view message) {
  res.status = status;
  res.headers.Del("Content-Length");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.stream.reset();
  res.body.assign(message);
  res.body.push_back('\n');
}

}  // namespace desktop
