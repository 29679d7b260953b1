#pragma once
#include <array>
#include <span>

namespace esp {

std::array<unsigned char, 16> md5(std::span<const unsigned char> data);

}  // namespace esp
