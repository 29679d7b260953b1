#pragma once
// Filler for flash images and identity areas: bytes that differ everywhere, the same for a seed.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

std::vector<unsigned char> ImagePattern(size_t n, uint32_t seed);

}  // namespace testsupport
