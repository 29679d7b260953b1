#pragma once
// Synthetic application images for write tests and figures.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace simtest {

// Bytes that compress about as well as a real application image (to about half at level 9):
// recurring instruction-like sequences mixed with literal runs.
inline std::vector<unsigned char> FirmwareLike(size_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  std::vector<std::vector<unsigned char>> words(512);
  for (auto& w : words) {
    w.resize(2 + next() % 23);
    for (auto& b : w) b = static_cast<unsigned char>(next());
  }
  std::vector<unsigned char> out;
  out.reserve(n + 32);
  while (out.size() < n) {
    if (next() % 2 == 0) {
      const auto& w = words[next() % words.size()];
      out.insert(out.end(), w.begin(), w.end());
    } else {
      for (uint32_t k = 1 + next() % 12; k; k--) out.push_back(static_cast<unsigned char>(next()));
    }
  }
  out.resize(n);
  return out;
}

}  // namespace simtest
