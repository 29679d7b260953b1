#include "window/answer.h"

#include <span>
#include <utility>

namespace window {

std::string_view Answer::Bytes() const {
  if (inPlace) return inPlace->InPlace().value_or(std::string_view());
  return body;
}

void Answer::DropBody() {
  body.clear();
  inPlace.reset();
}

Answer Complete(desktop::Response res) {
  Answer a;
  if (res.stream && res.stream->InPlace()) {
    a.inPlace = std::move(res.stream);
  } else if (res.stream) {
    auto size = res.stream->Size();
    a.body.resize(size);
    size_t at = 0;
    while (at < size) {
      auto n = res.stream->Read(std::span<char>(a.body.data() + at, size - at));
      if (!n || *n == 0) {
        a.cut = n ? util::Error::New("the body ended early") : n.error();
        break;
      }
      at += *n;
    }
    res.stream.reset();
  } else {
    a.body = std::move(res.body);
  }
  a.response = std::move(res);
  return a;
}

}  // namespace window
