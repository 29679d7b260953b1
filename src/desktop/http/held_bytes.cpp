#include "desktop/http/held_bytes.h"

#include <optional>
#include <string_view>

namespace desktop {

std::optional<CountedBytes> CountedBytes::Make(HeldBytes& held, size_t room) {
  if (!held.Take(room)) return std::nullopt;
  CountedBytes made;
  made.held_ = &held;
  made.counted_ = room;
  made.bytes_.reserve(room);
  // The string may round the room up; what it made is what counts.
  const size_t more = made.bytes_.capacity() - room;
  if (more > 0) {
    if (!held.Take(more)) return std::nullopt;
    made.counted_ += more;
  }
  return made;
}

bool CountedBytes::Append(std::string_view bytes) {
  if (bytes.size() > bytes_.capacity() - bytes_.size()) return false;
  bytes_.append(bytes);
  return true;
}

}  // namespace desktop
