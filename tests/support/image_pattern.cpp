/*
 * Bytes drawn from a std::mt19937 seeded with seed, the low byte of each draw, so one seed repeats
 * one sequence.
 */
#include "support/image_pattern.h"

#include <random>

namespace testsupport {

std::vector<unsigned char> ImagePattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

}  // namespace testsupport
