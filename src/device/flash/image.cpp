/*
 * Loads the flash job's image through the descriptor it was handed. It then checks the size, the
 * catalog size and the SHA-256, the ESP header and the chip. Finally it walks the bootloader at
 * the image start to check its checksum byte. validateImage passes checkBootloader at most the
 * first 0x8000 bytes.
 */
#include "device/flash/image.h"

#include <algorithm>
#include <cstdint>

#include "firmware/file.h"
#include "firmware/firmware.h"
#include "firmware/sha256.h"
#include "util/coded_error.h"
#include "util/format.h"

namespace device {

namespace {

constexpr auto kFlashSize = static_cast<size_t>(firmware::FlashSize);
constexpr size_t bootloaderRegion = 0x8000;  // below the partition table

uint32_t le32(std::span<const unsigned char> b, size_t at) {
  // Little-endian 32-bit read; the caller must make sure at+3 is in range.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

util::Status checkBootloader(std::span<const unsigned char> b) {
  if (b.size() < 24) return util::Fail(util::Error::New("bootloader image is truncated"));
  // Byte 1 holds the segment count. Segments start after the 24-byte header, and each has an
  // 8-byte header whose second word is its length.
  unsigned n = b[1];
  size_t p = 24;
  // The checksum starts at 0xEF and is XORed with each data byte of every segment.
  unsigned char c = 0xEF;
  for (unsigned i = 0; i < n; ++i) {
    // The length is compared with the bytes remaining instead of adding it to p, so a huge length
    // cannot overflow p + 8 + len.
    if (b.size() < p + 8 || le32(b, p + 4) > b.size() - p - 8) {
      return util::Fail(util::Errorf("bootloader segment {} is truncated", i));
    }
    size_t len = le32(b, p + 4);
    for (unsigned char x : b.subspan(p + 8, len)) c ^= x;
    p += 8 + len;
  }
  // The checksum is the last byte of the 16-byte block holding p: p = 40 gives q = 47, and p = 48
  // gives q = 63.
  size_t q = p / 16 * 16 + 15;
  if (b.size() <= q) return util::Fail(util::Error::New("bootloader checksum is missing"));
  if (b[q] != c) return util::Fail(util::Error::New("bootloader checksum mismatch"));
  return {};
}

util::Result<std::vector<unsigned char>> validateImage(const Request& request) {
  // Read through the descriptor the job was handed, never by its path again: whatever stands at
  // the path now is not the file that was checked.
  if (!request.ImageFile) return util::Fail(util::coded(util::Code::Image, "No firmware file was opened"));
  auto f = firmware::File::Reopen(request.ImageFile->Get(), request.Image);
  if (!f) return util::Fail(util::coded(util::Code::Image, "{}", f.error()));
  // A folder, device or pipe is no image, and reading one could go on for ever.
  auto info = f->Stat();
  if (!info) return util::Fail(util::coded(util::Code::Image, "{}", info.error()));
  if (!info->regular) return util::Fail(util::coded(util::Code::Image, "Not an ESP firmware image"));
  // Asking for one byte more than the flash holds lets an oversized file be detected without
  // reading all of it.
  auto read = f->ReadAtMost(kFlashSize + 1);
  if (!read) return util::Fail(util::coded(util::Code::Image, "{}", read.error()));
  std::vector<unsigned char> image = std::move(*read);

  if (image.empty()) return util::Fail(util::coded(util::Code::Image, "Firmware file is empty"));
  if (image.size() > kFlashSize) {
    return util::Fail(util::coded(util::Code::Image, "Firmware is larger than the 8 MB Ovelio flash"));
  }
  // A Size of 0 skips the catalog size check.
  if (request.Size != 0 && static_cast<uint64_t>(request.Size) != image.size()) {
    return util::Fail(util::coded(util::Code::Checksum, "Firmware size does not match the catalog"));
  }
  // The digest is required here: an empty one never matches.
  if (firmware::Sha256Hex(image) != util::Lower(request.SHA256)) {
    return util::Fail(util::coded(util::Code::Checksum, "Firmware SHA-256 mismatch"));
  }
  if (auto header = firmware::CheckHeader(image); !header) {
    if (!header.error().Is(firmware::ErrWrongChip)) return util::Fail(util::coded(util::Code::Image, "Not an ESP firmware image"));
    // The chip id comes from bytes 12 and 13, little-endian, and is used only for the message.
    unsigned chip = image[12] | (image[13] << 8);
    return util::Fail(util::coded(util::Code::ImageChip, "Firmware is not built for ESP32-C3 (chip id 0x{:04x})", chip));
  }
  // Clipped to the image size, so a short image yields the truncated errors instead of reading out
  // of range.
  auto boot = std::span<const unsigned char>(image).first(std::min(image.size(), bootloaderRegion));
  if (auto st = checkBootloader(boot); !st) return util::Fail(util::coded(util::Code::Image, "{}", st.error()));
  return image;
}

}  // namespace device
