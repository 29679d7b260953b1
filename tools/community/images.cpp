#include "community/images.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace community {

namespace {

void be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

void le32(std::string& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(v >> s));
}

void be16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void pngChunk(std::string& out, const char* type, const std::string& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Bits written most significant first, with the byte stuffing of JPEG entropy-coded data.
class JPEGBits {
 public:
  explicit JPEGBits(std::string& out) : out_(out) {}
  void put(uint32_t bits, int n) {
    for (int i = n - 1; i >= 0; i--) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((bits >> i) & 1));
      if (++count_ == 8) emit();
    }
  }
  // Pads the last byte with one bits.
  void flush() {
    while (count_ != 0) put(1, 1);
  }

 private:
  void emit() {
    out_.push_back(static_cast<char>(acc_));
    if (acc_ == 0xFF) out_.push_back('\0');
    acc_ = 0;
    count_ = 0;
  }
  std::string& out_;
  uint8_t acc_ = 0;
  int count_ = 0;
};

// Bits written least significant first, as VP8L reads them.
class LSBBits {
 public:
  void put(uint32_t bits, int n) {
    for (int i = 0; i < n; i++) {
      if (count_ == 0) bytes_.push_back(0);
      bytes_.back() = static_cast<char>(static_cast<uint8_t>(bytes_.back()) | (((bits >> i) & 1) << count_));
      count_ = (count_ + 1) % 8;
    }
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  int count_ = 0;
};

}  // namespace

std::string SolidPNG(Colour c, uint32_t w, uint32_t h) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter choice, no interlace
  pngChunk(out, "IHDR", ihdr);

  std::string raw;
  for (uint32_t y = 0; y < h; y++) {
    raw.push_back('\0');  // filter: none
    for (uint32_t x = 0; x < w; x++) {
      raw.push_back(static_cast<char>(c.r));
      raw.push_back(static_cast<char>(c.g));
      raw.push_back(static_cast<char>(c.b));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<Bytef> packed(size);
  compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  pngChunk(out, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), size));
  pngChunk(out, "IEND", "");
  return out;
}

std::string SolidJPEG(Colour c) {
  std::string out = "\xFF\xD8";
  // JFIF header.
  out += "\xFF\xE0";
  be16(out, 16);
  out += std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
  // One quantisation table of ones.
  out += "\xFF\xDB";
  be16(out, 67);
  out.push_back('\0');
  out.append(64, '\x01');
  // Frame: 8 bits, 8 × 8, three components without subsampling, all on table 0.
  out += "\xFF\xC0";
  be16(out, 17);
  out.push_back('\x08');
  be16(out, 8);
  be16(out, 8);
  out.push_back('\x03');
  for (char id = 1; id <= 3; id++) out += std::string{id, '\x11', '\0'};
  // DC table: the usual luminance code for categories 0..11.
  constexpr std::array<uint8_t, 16> dcCounts = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  out += "\xFF\xC4";
  be16(out, 2 + 1 + 16 + 12);
  out.push_back('\x00');
  for (uint8_t n : dcCounts) out.push_back(static_cast<char>(n));
  for (char v = 0; v < 12; v++) out.push_back(v);
  // AC table: only end-of-block ("0") and a run of sixteen zeros ("10") are needed.
  out += "\xFF\xC4";
  be16(out, 2 + 1 + 16 + 2);
  out.push_back('\x10');
  out.push_back('\x01');
  out.push_back('\x01');
  out.append(14, '\0');
  out.push_back('\x00');
  out.push_back('\xF0');
  // Scan of the three components.
  out += "\xFF\xDA";
  be16(out, 12);
  out.push_back('\x03');
  for (char id = 1; id <= 3; id++) out += std::string{id, '\0'};
  out += std::string("\x00\x3F\x00", 3);

  // Canonical DC codes derived from the counts.
  std::array<uint32_t, 12> code{};
  std::array<int, 12> length{};
  uint32_t next = 0;
  int symbol = 0;
  for (int len = 1; len <= 16; len++) {
    for (int k = 0; k < dcCounts[len - 1]; k++) {
      code[symbol] = next++;
      length[symbol] = len;
      symbol++;
    }
    next <<= 1;
  }

  double r = c.r, g = c.g, b = c.b;
  const std::array<double, 3> samples = {
      0.299 * r + 0.587 * g + 0.114 * b,
      128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
      128 + 0.5 * r - 0.418688 * g - 0.081312 * b,
  };
  JPEGBits bits(out);
  for (double s : samples) {
    // A flat block's only coefficient: 8 × the level-shifted sample.
    int dc = static_cast<int>(std::lround(8 * (std::clamp(s, 0.0, 255.0) - 128)));
    int magnitude = std::abs(dc);
    int category = 0;
    while ((1 << category) <= magnitude) category++;
    bits.put(code[category], length[category]);
    if (category > 0) {
      uint32_t extra = dc > 0 ? static_cast<uint32_t>(dc) : static_cast<uint32_t>(dc + (1 << category) - 1);
      bits.put(extra, category);
    }
    bits.put(0, 1);  // end of block
  }
  bits.flush();
  out += "\xFF\xD9";
  return out;
}

std::string SolidWebP(Colour c, uint32_t w, uint32_t h) {
  LSBBits bits;
  bits.put(0x2F, 8);   // signature
  bits.put(w - 1, 14);
  bits.put(h - 1, 14);
  bits.put(0, 1);      // no alpha used
  bits.put(0, 3);      // version
  bits.put(0, 1);      // no transform
  bits.put(0, 1);      // no colour cache
  bits.put(0, 1);      // no meta prefix codes
  // Green, red, blue and alpha: a simple code with the one symbol, which takes no bits per
  // pixel, so no pixel data follows.
  for (uint8_t v : {c.g, c.r, c.b, uint8_t{0xFF}}) {
    bits.put(1, 1);  // simple code
    bits.put(0, 1);  // one symbol
    bits.put(1, 1);  // of eight bits
    bits.put(v, 8);
  }
  // Distance: one symbol of one bit.
  bits.put(1, 1);
  bits.put(0, 1);
  bits.put(0, 1);
  bits.put(0, 1);

  std::string data = bits.bytes();
  std::string chunk = "VP8L";
  le32(chunk, static_cast<uint32_t>(data.size()));
  chunk += data;
  if (data.size() % 2) chunk.push_back('\0');
  std::string out = "RIFF";
  le32(out, static_cast<uint32_t>(4 + chunk.size()));
  out += "WEBP" + chunk;
  return out;
}

}  // namespace community
