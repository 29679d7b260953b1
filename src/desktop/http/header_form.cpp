#include "desktop/http/header_form.h"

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

// Two lengths that any reader takes for the same number ("5" and "05"), or the same text.
bool sameLength(std::string_view a, std::string_view b) {
  auto number = [](std::string_view v) -> std::optional<uint64_t> {
    uint64_t n = 0;
    auto [at, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || at != v.data() + v.size()) return std::nullopt;
    return n;
  };
  auto x = number(a), y = number(b);
  return x && y ? *x == *y : a == b;
}

}  // namespace

std::optional<std::string_view> HeaderFormFault(std::span<const FieldInBlock> fields, std::string_view block) {
  std::optional<std::string_view> length;
  bool transfer = false;
  for (const auto& f : fields) {
    if (f.name.find_first_of(" \t") != std::string_view::npos) return "a field name holds a blank";
    if (f.value.find('\r') != std::string_view::npos) return "a bare CR in a field value";
    if (EqualFold(f.name, "Content-Length")) {
      if (length && !sameLength(*length, f.value)) return "Content-Length twice with different values";
      length = f.value;
    }
    transfer = transfer || EqualFold(f.name, "Transfer-Encoding");
  }
  if (length && transfer) return "both Content-Length and Transfer-Encoding";

  // After each value only its line end may follow (CR LF or LF); after the last one also the
  // blank line that ends the block. Anything more is what followed a NUL in the value.
  for (size_t i = 0; i < fields.size(); i++) {
    const auto& f = fields[i];
    if (begin(f.name) < begin(block) || end(f.value) > end(block) || begin(f.value) < end(f.name)) {
      return "a field outside the header block";
    }
    const bool last = i + 1 == fields.size();
    const uintptr_t next = last ? end(block) : begin(fields[i + 1].name);
    if (next < end(f.value)) return "fields out of order";
    const uintptr_t gap = next - end(f.value);
    if (last ? gap < 2 || gap > 4 : gap < 1 || gap > 2) return "a NUL in a field value";
  }
  return std::nullopt;
}

bool UnknownTransferCoding(std::span<const FieldInBlock> fields) {
  int codings = 0;
  bool chunked = false;
  for (const auto& f : fields) {
    if (!EqualFold(f.name, "Transfer-Encoding")) continue;
    codings++;
    chunked = EqualFold(f.value, "chunked");
  }
  return codings > 1 || (codings == 1 && !chunked);
}

}  // namespace desktop
