#include "desktop/http/held_body.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace desktop {

namespace {

// The first room a body takes, one page unless its length is declared smaller: small bodies grow
// a few times at most, and large ones double from here.
constexpr size_t kFirstRoom = 4096;

}  // namespace

std::optional<HeldBody> HeldBody::Start(HeldBytes& held, size_t limit, std::optional<uint64_t> length,
                                        size_t besides) {
  std::optional<HeldShare> share = HeldShare::Take(held, besides);
  if (!share) return std::nullopt;
  return HeldBody(held, length && *length < limit ? static_cast<size_t>(*length) : limit, std::move(*share));
}

bool HeldBody::Keep(std::string_view bytes) {
  const size_t need = kept_.Size() + bytes.size();
  // Even a small body gets room of its own, so that what a body holds is always its room.
  if (need > kept_.Counted()) {
    // Doubling keeps the copies few however small the pieces. While the bytes move over, the old
    // room and the new both live, and both count: the new is counted before it is made, and the
    // old given back once it is freed. A refused body never holds more than it was granted.
    const size_t room = std::max(need, std::min(most_, std::max(2 * kept_.Counted(), kFirstRoom)));
    std::optional<CountedBytes> grown = CountedBytes::Make(*held_, room);
    if (!grown) return false;
    (void)grown->Append(kept_.Bytes());
    kept_ = std::move(*grown);
  }
  return kept_.Append(bytes);
}

}  // namespace desktop
