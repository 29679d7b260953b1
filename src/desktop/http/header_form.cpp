#include "desktop/http/header_form.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace desktop {

namespace {

// Where a view begins and ends, as addresses: the views of one block are compared by where they
// lie in it.
uintptr_t begin(std::string_view v) { return reinterpret_cast<uintptr_t>(v.data()); }
uintptr_t end(std::string_view v) { return begin(v) + v.size(); }

bool control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The characters of a token, of which field names are made.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view v) { return !v.empty() && std::ranges::all_of(v, tokenChar); }

// Two lengths that any reader takes for the same number ("5" and "05"), or the same text.
bool sameLength(std::string_view a, std::string_view b) {
  auto number = [](std::string_view v) -> std::optional<uint64_t> {
    uint64_t n = 0;
    auto [at, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || at != v.data() + v.size()) return std::nullopt;
    return n;
  };
  a = TrimBlanks(a);
  b = TrimBlanks(b);
  auto x = number(a), y = number(b);
  return x && y ? *x == *y : a == b;
}

// The library cuts the request line in place: a NUL where the blank after the method stood, any
// further blanks, the target, a NUL where the blank before the version stood, the version, and
// the line end. The target it decodes in place, but never past that NUL, so its extent still
// tells its raw length; a NUL sent in the method or the target shows as a length that differs.
std::optional<std::string_view> requestLineFault(const RequestLine& line, std::string_view block,
                                                 uintptr_t lineEnd) {
  if (std::ranges::any_of(line.method, control) || std::ranges::any_of(line.target, control) ||
      std::ranges::any_of(line.version, control)) {
    return "a control byte in the request line";
  }
  const size_t methodEnd = line.method.size();
  if (line.method.data() != block.data() || methodEnd >= block.size() || begin(line.version) <= begin(block) ||
      end(line.version) > lineEnd) {
    return "a request line cut otherwise";
  }
  size_t target = methodEnd + 1;
  while (target < block.size() && block[target] == ' ') target++;
  const size_t versionAt = static_cast<size_t>(begin(line.version) - begin(block));
  if (versionAt < target + 1 || versionAt - 1 - target != line.target.size()) return "a NUL in the request line";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> RequestHeadFault(const RequestLine& line, std::span<const FieldInBlock> fields,
                                                 std::string_view block) {
  std::optional<std::string_view> length;
  bool transfer = false;
  for (const auto& f : fields) {
    if (!token(f.name)) return "a field name that is not a token";
    if (f.value.find('\r') != std::string_view::npos) return "a bare CR in a field value";
    if (EqualFold(f.name, "Content-Length")) {
      if (length && !sameLength(*length, f.value)) return "Content-Length twice with different values";
      length = f.value;
    }
    transfer = transfer || EqualFold(f.name, "Transfer-Encoding");
  }
  if (length && transfer) return "both Content-Length and Transfer-Encoding";

  // After the version and each value only a line end may follow (CR LF or LF); after the last
  // one also the blank line that ends the block. Anything more is what followed a NUL.
  auto gapFault = [&](std::string_view before, uintptr_t next, bool last) -> std::optional<std::string_view> {
    if (next < end(before)) return "fields out of order";
    const uintptr_t gap = next - end(before);
    if (last ? gap < 2 || gap > 4 : gap < 1 || gap > 2) return "a NUL in the request head";
    return std::nullopt;
  };
  const uintptr_t lineEnd = fields.empty() ? end(block) : begin(fields.front().name);
  if (auto fault = requestLineFault(line, block, lineEnd)) return fault;
  if (auto fault = gapFault(line.version, lineEnd, fields.empty())) return fault;
  for (size_t i = 0; i < fields.size(); i++) {
    const auto& f = fields[i];
    if (begin(f.name) < begin(block) || end(f.value) > end(block) || begin(f.value) < end(f.name)) {
      return "a field outside the header block";
    }
    const bool last = i + 1 == fields.size();
    if (auto fault = gapFault(f.value, last ? end(block) : begin(fields[i + 1].name), last)) return fault;
  }
  return std::nullopt;
}

bool UnknownTransferCoding(std::span<const FieldInBlock> fields) {
  int codings = 0;
  bool chunked = false;
  for (const auto& f : fields) {
    if (!EqualFold(f.name, "Transfer-Encoding")) continue;
    codings++;
    chunked = EqualFold(TrimBlanks(f.value), "chunked");
  }
  return codings > 1 || (codings == 1 && !chunked);
}

}  // namespace desktop
