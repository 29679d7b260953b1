#include <fmt/format.h>

#include <array>
#include <cctype>

#include "firmware/file.h"
#include "firmware/firmware.h"
#include "firmware/sha256.h"

namespace firmware {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

util::Status Verify(const std::string& path, int64_t size, const std::string& sha256) {
  auto f = TRY(File::Open(path));
  auto info = TRY(f.Stat());
  // A folder, device or pipe has no image to check, whatever size it claims.
  if (!info.regular) return util::Fail(ErrNotImage);
  if (info.size == 0) return util::Fail(ErrEmpty);
  if (info.size > FlashSize) return util::Fail(ErrTooLarge);
  if (size > 0 && size != info.size) {
    return util::Fail(util::Error::Wrapped(
        fmt::format("{}: expected {} bytes, got {}", ErrSizeMismatch.text, size, info.size),
        ErrSizeMismatch));
  }

  std::array<unsigned char, 16> head{};
  auto n = f.ReadFull(head);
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
  if (!equalFold(digest.Hex(), sha256)) return util::Fail(ErrSHA256Mismatch);
  return {};
}

}  // namespace firmware
