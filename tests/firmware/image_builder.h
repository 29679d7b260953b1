/*
 * The helpers build test images and give each test its own folder. Image::Build writes a 24-byte
 * header, then each segment as an 8-byte address and length record followed by patterned data. It
 * pads the result and stores an XOR checksum in its last byte. writeFile saves bytes to a path,
 * and TempDir provides a folder that is removed on destruction.
 */
#pragma once
// Small ESP32-C3 images for the checks: a header, segments of given lengths, the checksum block
// and optionally the appended SHA-256, so each case is a valid image plus one mutation.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "firmware/sha256.h"

namespace testimage {

using Bytes = std::vector<unsigned char>;

inline void putLE32(Bytes& b, size_t at, uint32_t v) {
  // Stores v low byte first. b must already hold at + 4 bytes.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

struct Image {
  std::vector<uint32_t> segments;  // data lengths
  uint16_t chip = 5;
  bool appendSHA = false;

  Bytes Build() const {
    Bytes b(24, 0);
    // The header puts magic 0xE9 at byte 0, the segment count at byte 1, the chip id low byte
    // first at bytes 12–13, and the SHA flag at byte 23.
    b[0] = 0xE9;
    b[1] = static_cast<unsigned char>(segments.size());
    b[2] = 2;
    b[3] = 0x3F;
    b[12] = chip & 0xFF;
    b[13] = chip >> 8;
    b[23] = appendSHA ? 1 : 0;
    // The checksum is seeded with 0xEF and XORs in every segment data byte, but not the records.
    unsigned char c = 0xEF;
    for (size_t s = 0; s < segments.size(); ++s) {
      size_t at = b.size();
      b.resize(at + 8 + segments[s]);
      putLE32(b, at, 0x3FC80000 + static_cast<uint32_t>(s) * 0x1000);
      putLE32(b, at + 4, segments[s]);
      for (uint32_t i = 0; i < segments[s]; ++i) {
        // The pattern depends on the segment index, so segments of equal length still differ.
        b[at + 8 + i] = static_cast<unsigned char>(i * 13 + s * 7 + 1);
        c ^= b[at + 8 + i];
      }
    }
    // This rounds up to the next multiple of 16 and always adds at least one byte for the
    // checksum. For example, Image{{4}} gives 24 + 8 + 4 = 36, which rounds to 48. An exact 48
    // would grow to 64.
    b.resize(b.size() / 16 * 16 + 16, 0);
    b.back() = c;
    if (appendSHA) {
      // The digest covers everything up to and including the checksum block, and is turned back
      // from hex into 32 raw bytes.
      std::string h = firmware::Sha256Hex(b);
      for (size_t i = 0; i < 32; ++i) {
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(2 * i, 2), nullptr, 16)));
      }
    }
    return b;
  }
};

inline void writeFile(const std::filesystem::path& p, std::span<const unsigned char> b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A fresh folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "ovelio-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself and creates the folder.
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
  }
  // Copying is disabled so that only one object removes the folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace testimage
