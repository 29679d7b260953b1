#include "desktop/http/chunked_body.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "util/format.h"

namespace desktop {

namespace {

// A size line (size and extensions) longer than this is not a client's: clients send a few
// bytes of size and rarely any extension.
constexpr size_t kMaxSizeLine = 4096;
// The trailer section is bounded as a request header is.
constexpr size_t kMaxTrailer = 32 * 1024;

// A control byte other than HTAB: never in an extension or a trailer field, where a bare CR or a
// NUL would be read otherwise by others.
bool control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

std::string_view ChunkedBody::Next(std::string_view& raw) {
  while (!raw.empty() && part_ != Part::End && part_ != Part::Bad) {
    if (part_ == Part::Data) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size_, raw.size()));
      const std::string_view data = raw.substr(0, n);
      raw.remove_prefix(n);
      size_ -= n;
      if (size_ == 0) part_ = Part::DataCR;
      return data;
    }
    step(raw.front());
    raw.remove_prefix(1);
  }
  return {};
}

// One byte of framing. A line ends in CR LF, or a bare LF; a CR not followed by LF is malformed.
void ChunkedBody::step(char c) {
  switch (part_) {
    case Part::SizeFirst:
      if (util::HexDigit(c) < 0) {
        part_ = Part::Bad;
        return;
      }
      size_ = static_cast<uint64_t>(util::HexDigit(c));
      line_ = 1;
      part_ = Part::Size;
      return;
    case Part::Size:
    case Part::SizeBlank:
    case Part::Extension:
      if (++line_ > kMaxSizeLine) {
        part_ = Part::Bad;
      } else if (c == '\r') {
        part_ = Part::SizeLF;
      } else if (c == '\n') {
        sizeLineEnd();
      } else if (part_ == Part::Extension) {
        if (control(c)) part_ = Part::Bad;  // its names and values are not used
      } else if (c == ';') {
        part_ = Part::Extension;
      } else if (c == ' ' || c == '\t') {
        part_ = Part::SizeBlank;
      } else if (part_ == Part::Size && util::HexDigit(c) >= 0 && size_ <= (UINT64_MAX >> 4)) {
        size_ = size_ << 4 | static_cast<uint64_t>(util::HexDigit(c));
      } else {
        part_ = Part::Bad;
      }
      return;
    case Part::SizeLF:
      if (c == '\n') {
        sizeLineEnd();
      } else {
        part_ = Part::Bad;
      }
      return;
    case Part::DataCR:
      part_ = c == '\r' ? Part::DataLF : c == '\n' ? Part::SizeFirst : Part::Bad;
      return;
    case Part::DataLF:
      part_ = c == '\n' ? Part::SizeFirst : Part::Bad;
      return;
    case Part::TrailerStart:
    case Part::Trailer:
      if (++line_ > kMaxTrailer) {
        part_ = Part::Bad;
      } else if (c == '\r') {
        part_ = part_ == Part::TrailerStart ? Part::EndLF : Part::TrailerLF;
      } else if (c == '\n') {
        part_ = part_ == Part::TrailerStart ? Part::End : Part::TrailerStart;
      } else if (control(c)) {
        part_ = Part::Bad;
      } else {
        part_ = Part::Trailer;  // trailer fields are not used
      }
      return;
    case Part::TrailerLF:
      part_ = c == '\n' ? Part::TrailerStart : Part::Bad;
      return;
    case Part::EndLF:
      part_ = c == '\n' ? Part::End : Part::Bad;
      return;
    case Part::Data:
    case Part::End:
    case Part::Bad:
      return;
  }
}

void ChunkedBody::sizeLineEnd() {
  if (size_ > 0) {
    part_ = Part::Data;
    return;
  }
  line_ = 0;
  part_ = Part::TrailerStart;
}

}  // namespace desktop
