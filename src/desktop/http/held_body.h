#pragma once
// A request body kept while it arrives: one buffer, whose whole room counts against the bound
// shared by all connections for as long as it lives, and beside it what its connection holds in
// the transport for as long as the body is held. Bodies that arrive in many small pieces, or
// over many connections at once, then cost what they are counted at.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "desktop/http/held_bytes.h"

namespace desktop {

class HeldBody {
 public:
  // A body to keep, counting `besides` until it is let go: what its connection holds besides
  // the body. Nothing when the bound has no room for that. Room never grows past `limit`, nor
  // past `length` when the body's length is declared (but to whole pages).
  static std::optional<HeldBody> Start(HeldBytes& held, size_t limit, std::optional<uint64_t> length,
                                       size_t besides);

  // Appends the bytes, at most up to the limit, growing the room when they do not fit; false,
  // keeping none of them, when the room they need would take the bytes held past the bound.
  bool Keep(std::string_view bytes);

  size_t Size() const { return kept_.Size(); }
  // The room the body holds, as counted against the bound beside what its connection holds.
  size_t Room() const { return kept_.Counted(); }

  // The bytes kept, handed over with their count, which goes back once they are freed. What the
  // connection holds stays counted until the body is let go.
  CountedBytes Release() { return std::move(kept_); }
  // Nothing is held for the body any more.
  void LetGo() {
    kept_ = CountedBytes();
    besides_ = HeldShare();
  }

 private:
  HeldBody(HeldBytes& held, size_t most, HeldShare besides)
      : held_(&held), most_(most), besides_(std::move(besides)) {}

  HeldBytes* held_;
  size_t most_;  // the room never grows past this
  HeldShare besides_;
  CountedBytes kept_;
};

}  // namespace desktop
