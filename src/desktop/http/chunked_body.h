#pragma once
// A chunked request body undone by the listener itself: for a framing that the listener library
// takes for another ("chunked" followed by blanks, which it reads as a body that lasts until the
// connection closes), the body's own bytes are taken out of the chunks here.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace desktop {

class ChunkedBody {
 public:
  // Consumes framing from the front of `raw` up to the next run of body bytes, and that run,
  // which it returns (empty when `raw` held framing only). Call again while `raw` holds bytes
  // and the body has neither ended nor proved malformed; bytes after its end are never consumed.
  std::string_view Next(std::string_view& raw);
  // The last chunk and the trailer section are in.
  bool Ended() const { return part_ == Part::End; }
  bool Malformed() const { return part_ == Part::Bad; }

 private:
  enum class Part { SizeFirst, Size, SizeBlank, Extension, SizeLF, Data, DataCR, DataLF, TrailerStart, Trailer, TrailerLF, EndLF, End, Bad };
  void step(char c);
  void sizeLineEnd();

  Part part_ = Part::SizeFirst;
  uint64_t size_ = 0;  // of the chunk whose size line is read, then what of it is still to come
  size_t line_ = 0;    // bytes of the size line or trailer section so far
};

}  // namespace desktop
