#pragma once
#include <array>
#include <string>

#include "util/error.h"

namespace esp {

inline constexpr util::Sentinel ErrTimeout{"timed out waiting for the chip"};

// A failure the chip reported in its status bytes.
struct CommandError {
  std::string What;
  std::array<unsigned char, 2> Status;
};

// "failed to <what> (status ss ee)", carrying the CommandError.
util::Error MakeCommandError(std::string what, unsigned char status, unsigned char code);

}  // namespace esp
