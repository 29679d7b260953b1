#pragma once
// A request body kept while it arrives: one buffer, whose whole room counts against the bound
// shared by all connections for as long as it lives. Bodies that arrive in many small pieces then
// cost what they are counted at, whatever the size of the pieces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "desktop/http/held_bytes.h"

namespace desktop {

class HeldBody {
 public:
  // Room never grows past `limit`, nor past `length` when the body's length is declared.
  HeldBody(HeldBytes& held, size_t limit, std::optional<uint64_t> length);

  // Appends the bytes, at most up to the limit, growing the room when they do not fit; false,
  // keeping none of them, when the room they need would take the bytes held past the bound.
  bool Keep(std::string_view bytes);

  size_t Size() const { return kept_.Size(); }
  // The room the body holds, as counted against the bound.
  size_t Room() const { return kept_.Counted(); }

  // The bytes kept, handed over with their count, which goes back once they are freed.
  CountedBytes Release() { return std::move(kept_); }
  // Nothing is held for the body any more.
  void LetGo() { kept_ = CountedBytes(); }

 private:
  HeldBytes& held_;
  size_t most_;  // the room never grows past this
  CountedBytes kept_;
};

}  // namespace desktop
