#pragma once
// Small valid pictures of one colour, made here: PNG, baseline JPEG and lossless WebP.
#include <cstdint>
#include <string>

namespace community {

struct Colour {
  uint8_t r, g, b;
};

// A w × h RGB PNG.
std::string SolidPNG(Colour c, uint32_t w = 16, uint32_t h = 16);
// An 8 × 8 baseline JPEG (three components, one block each).
std::string SolidJPEG(Colour c);
// A w × h lossless WebP (VP8L) whose every pixel is the colour.
std::string SolidWebP(Colour c, uint32_t w = 8, uint32_t h = 8);

}  // namespace community
