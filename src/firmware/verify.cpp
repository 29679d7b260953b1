/*
 * Checks an image file in a fixed order: regular file, non-empty, within the flash size, the
 * expected size when one is given, then the 16-byte header. Only when a digest is expected is the
 * rest read, in 64 KiB pieces fed to Sha256 after the header bytes. Verify opens by path and
 * VerifyOpen reopens a descriptor; both then run verifyFile.
 */
#include <fmt/format.h>

#include <array>

#include "firmware/file.h"
#include "firmware/firmware.h"
#include "firmware/sha256.h"
#include "util/format.h"

namespace firmware {

namespace {

util::Status verifyFile(File& f, int64_t size, const std::string& sha256) {
  auto info = TRY(f.Stat());
  // A folder, device or pipe has no image to check, whatever size it claims.
  if (!info.regular) return util::Fail(ErrNotImage);
  if (info.size == 0) return util::Fail(ErrEmpty);
  if (info.size > FlashSize) return util::Fail(ErrTooLarge);
  // A size of zero or less skips this check. Example: an expected size of 4096 for a 4000-byte
  // file fails with "expected 4096 bytes, got 4000".
  if (size > 0 && size != info.size) {
    return util::Fail(util::Error::Wrapped(
        fmt::format("{}: expected {} bytes, got {}", ErrSizeMismatch.text, size, info.size),
        ErrSizeMismatch));
  }

  std::array<unsigned char, 16> head{};
  auto n = f.ReadFull(head);
  // A read error and a file shorter than 16 bytes both count as not an image rather than as an I/O
  // failure.
  if (!n || *n < head.size()) return util::Fail(ErrNotImage);
  TRY(CheckHeader(head));
  if (sha256.empty()) return {};

  Sha256 digest;
  digest.Update(head);
  // Bounded, so a file that grows while it is read cannot keep the check going.
  int64_t total = head.size();
  std::array<unsigned char, 1 << 16> buf;
  for (;;) {
    auto got = TRY(f.ReadFull(buf));
    digest.Update(std::span(buf).first(got));
    total += static_cast<int64_t>(got);
    if (total > FlashSize) return util::Fail(ErrTooLarge);
    if (got < buf.size()) break;
  }
  // EqualFold lets an upper-case expected digest match the lower-case output of Hex.
  if (!util::EqualFold(digest.Hex(), sha256)) return util::Fail(ErrSHA256Mismatch);
  return {};
}

}  // namespace

util::Status Verify(const std::string& path, int64_t size, const std::string& sha256) {
  auto f = TRY(File::Open(path));
  return verifyFile(f, size, sha256);
}

util::Status VerifyOpen(int fd, const std::string& path, int64_t size, const std::string& sha256) {
  auto f = TRY(File::Reopen(fd, path));
  return verifyFile(f, size, sha256);
}

}  // namespace firmware
