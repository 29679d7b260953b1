#pragma once
// A request body kept while it arrives: one buffer, whose whole room counts against the bound
// shared by all connections. Bodies that arrive in many small pieces then cost what they are
// counted at, whatever the size of the pieces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/http/held_bytes.h"

namespace desktop {

class HeldBody {
 public:
  // Room never grows past `limit`, nor past `length` when the body's length is declared.
  HeldBody(HeldBytes& held, size_t limit, std::optional<uint64_t> length);
  ~HeldBody() { LetGo(); }
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;

  // Appends the bytes, at most up to the limit, growing the room when they do not fit; false,
  // keeping none of them, when the room they need would take the bytes held past the bound.
  bool Keep(std::string_view bytes);

  size_t Size() const { return bytes_.size(); }
  // The room the body holds, as counted against the bound.
  size_t Room() const { return counted_; }

  // The bytes kept, handed over; they still count until LetGo, as they are still held.
  std::string Release() { return std::move(bytes_); }
  // Nothing is held for the body any more.
  void LetGo();

 private:
  HeldBytes& held_;
  size_t most_;  // the room never grows past this
  std::string bytes_;
  size_t counted_ = 0;
};

}  // namespace desktop
