#include "desktop/http/held_body.h"

#include <algorithm>
#include <utility>

namespace desktop {

namespace {

// The first room a body takes once it outgrows the string's own: small bodies grow a few times
// at most, and large ones double from here.
constexpr size_t kFirstRoom = 4096;

}  // namespace

HeldBody::HeldBody(HeldBytes& held, size_t limit, std::optional<uint64_t> length)
    : held_(held), most_(length && *length < limit ? static_cast<size_t>(*length) : limit) {}

bool HeldBody::Keep(std::string_view bytes) {
  const size_t need = bytes_.size() + bytes.size();
  // Even a small body gets room of its own, so that what a body holds is always its room.
  if (need > bytes_.capacity() || (counted_ == 0 && need > 0)) {
    // Doubling keeps the copies few however small the pieces; the room is taken from the bound
    // before it is made, so a refused body never holds more than it was granted.
    const size_t room = std::max(need, std::min(most_, std::max(2 * counted_, kFirstRoom)));
    if (!held_.Take(room - counted_)) return false;
    std::string grown;
    grown.reserve(room);
    // The string may round the room up; what it made is what counts.
    if (grown.capacity() > room && !held_.Take(grown.capacity() - room)) {
      held_.Give(room - counted_);
      return false;
    }
    grown.append(bytes_);
    bytes_ = std::move(grown);
    counted_ = bytes_.capacity();
  }
  bytes_.append(bytes);
  return true;
}

void HeldBody::LetGo() {
  bytes_ = std::string();
  held_.Give(counted_);
  counted_ = 0;
}

}  // namespace desktop
