#pragma once
// Play firmware as the gadget takes it: one merged image for the whole flash, written at
// offset 0, that begins with a valid ESP32-C3 bootloader image (header, segments, checksum)
// and carries an application image header at 0x10000 when it is long enough. The bytes are a
// pure function of (seed, size), produced piece by piece, so a large catalog is never held in
// memory.
#include <array>
#include <cstdint>
#include <string>

namespace community {

class FirmwareImage {
 public:
  // The smallest image: the bootloader and its checksum block.
  static constexpr int64_t MinSize = 4096;

  FirmwareImage(uint64_t seed, int64_t size);

  int64_t size() const { return size_; }
  // Copies n bytes from offset into out; offset + n must not pass the end.
  void read(int64_t offset, char* out, size_t n) const;
  // SHA-256 of the whole image, lower-case hexadecimal.
  std::string sha256() const;

 private:
  uint64_t seed_;
  int64_t size_;
  std::string head_;  // the first bytes, headers included; the rest is generated
  std::array<uint64_t, 256> words_{};  // the filler's dictionary
};

}  // namespace community
