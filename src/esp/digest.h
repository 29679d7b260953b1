#pragma once
// The MD5 digest the bootloader's flash check speaks.
#include <array>
#include <span>

namespace esp {

std::array<unsigned char, 16> md5(std::span<const unsigned char> data);

}  // namespace esp
