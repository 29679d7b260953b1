#pragma once
// The flash job's own load-and-check of the image it is about to write.
#include <span>
#include <vector>

#include "device/runner/request.h"
#include "util/error.h"

namespace device {

// Loads the image from request.ImageFile, from its start (never more than 8 MiB + 1 byte), and
// checks its size, digest, header and bootloader; failures are CodedErrors with codes "image",
// "checksum" or "image_chip". The bytes checked are the bytes returned, to be written.
util::Result<std::vector<unsigned char>> validateImage(const Request& request);

// Walks the bootloader image at the start of b and checks its checksum byte.
util::Status checkBootloader(std::span<const unsigned char> b);

}  // namespace device
