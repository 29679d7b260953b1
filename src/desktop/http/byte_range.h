#pragma once
// The Range request header: which bytes of a representation a client asks for.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace desktop {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeFault {
  Malformed,      // not a byte-range set
  Unsatisfiable,  // no range overlaps the representation
};

// The ranges a Range header asks of a representation of `size` bytes, in the order asked and
// cut to the representation; ranges that lie wholly outside it are left out. An empty list
// means the whole representation: no header, or a range unit other than bytes.
std::expected<std::vector<ByteRange>, RangeFault> ParseRange(std::string_view header, uint64_t size);

}  // namespace desktop
