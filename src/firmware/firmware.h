#pragma once
// Checks of a firmware image file before it is stored or written to the gadget.
#include <cstdint>
#include <span>
#include <string>

#include "util/error.h"

namespace firmware {

// The gadget's flash is 8 MB; no image may reach beyond it.
inline constexpr int64_t FlashSize = 0x800000;

inline constexpr util::Sentinel ErrEmpty{"firmware file is empty"};
inline constexpr util::Sentinel ErrTooLarge{"firmware is larger than the 8 MB Ovelio flash"};
inline constexpr util::Sentinel ErrNotImage{"not an ESP firmware image"};
inline constexpr util::Sentinel ErrWrongChip{"firmware is not built for ESP32-C3 (Ovelio)"};
inline constexpr util::Sentinel ErrSHA256Mismatch{"firmware SHA-256 mismatch"};
inline constexpr util::Sentinel ErrSizeMismatch{"firmware size mismatch"};

// Checks the first bytes of an image (16 are needed): magic byte and chip id.
util::Status CheckHeader(std::span<const unsigned char> b);

// Checks an image file. size <= 0 means no size is expected, an empty sha256 no digest.
// The file is streamed through the digest, never held in memory. Anything but a regular file
// is not an image.
util::Status Verify(const std::string& path, int64_t size, const std::string& sha256);
// The same check of the file open at fd, read from its start (path names it in messages).
util::Status VerifyOpen(int fd, const std::string& path, int64_t size, const std::string& sha256);

}  // namespace firmware
