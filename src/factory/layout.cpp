/*
 * Checks the factory set. CheckLayout bounds each file's flash range, and check compares one
 * file's bytes with its recorded size and SHA-256. verifySet runs the layout check and then passes
 * every file through a given source.
 */
#include "factory/factory.h"
#include "firmware/firmware.h"
#include "firmware/sha256.h"

namespace factory {

util::Status CheckLayout(std::span<const Segment> segments) {
  for (const auto& s : segments) {
    int64_t end = 0;
    // A negative size, or an offset plus size beyond the int64 range, counts as not fitting and
    // skips the overlap test.
    bool nonsense = s.Size < 0 || __builtin_add_overflow(s.Offset, s.Size, &end);
    // Any overlap counts, including a file that starts inside the area.
    if (!nonsense && s.Offset < CardIDEnd && end > CardIDStart) {
      return util::Fail(util::Errorf("{} overlaps the cardid identity area", s.Name));
    }
    if (nonsense || s.Offset < 0 || end > firmware::FlashSize) {
      return util::Fail(util::Errorf("{} does not fit in 8 MB flash", s.Name));
    }
  }
  return {};
}

util::Status check(const Segment& segment, std::span<const unsigned char> data) {
  // The size is checked first, so a file of the wrong length fails without being hashed.
  if (static_cast<int64_t>(data.size()) != segment.Size) {
    return util::Fail(util::Error::Wrapped(
        fmt::format("{}: {} is {} bytes, want {}", ErrIntegrity.text, segment.Name, data.size(),
                    segment.Size),
        ErrIntegrity));
  }
  if (firmware::Sha256Hex(data) != segment.SHA256) {
    return util::Fail(util::Error::Wrapped(
        fmt::format("{}: {} SHA-256 mismatch", ErrIntegrity.text, segment.Name), ErrIntegrity));
  }
  return {};
}

util::Status verifySet(std::span<const Segment> segments, const Source& read) {
  TRY(CheckLayout(segments));
  for (const auto& s : segments) {
    auto data = read(fmt::format("firmware/{}", s.Name));
    // A file the source cannot supply counts as an integrity failure, not as a read error.
    if (!data) {
      return util::Fail(util::Error::Wrapped(
          fmt::format("{}: {} missing", ErrIntegrity.text, s.Name), ErrIntegrity));
    }
    TRY(check(s, *data));
  }
  return {};
}

util::Status Verify() { return verifySet(Segments, ReadCarried); }

}  // namespace factory
