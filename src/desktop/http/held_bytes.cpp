/*
 * Makes and fills CountedBytes buffers. The room is rounded up to whole pages, and that size is
 * counted against the bound before the pages are mapped. Append then copies only within the mapped
 * room.
 */
#include "desktop/http/held_bytes.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/pages.h"

namespace desktop {

std::optional<CountedBytes> CountedBytes::Make(HeldBytes& held, size_t room) {
  // The pages the room takes are what counts.
  const std::optional<size_t> whole = platform::Pages::SizeFor(room);
  if (!whole) return std::nullopt;
  std::optional<HeldShare> share = HeldShare::Take(held, *whole);
  if (!share) return std::nullopt;
  // If mapping fails, the share is destroyed on return and its count given back.
  auto pages = platform::Pages::Map(*whole);
  if (!pages) return std::nullopt;
  CountedBytes made;
  made.pages_ = std::move(*pages);
  made.share_ = std::move(*share);
  return made;
}

bool CountedBytes::Append(std::string_view bytes) {
  // Compares against the space left instead of adding to size_, which could overflow; nothing is
  // copied when the bytes are refused.
  if (bytes.size() > pages_.Size() - size_) return false;
  if (!bytes.empty()) std::memcpy(pages_.Data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace desktop
