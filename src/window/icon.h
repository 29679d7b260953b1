#pragma once
// The program's icon, carried inside it: a 1024 x 1024 PNG with an alpha channel
// (scripts/make-icon draws it).
#include <span>

namespace window {

std::span<const unsigned char> Icon();

}  // namespace window
