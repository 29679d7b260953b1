/*
 * Turns a response into an Answer: a body held in place is kept with its source, another stream is
 * read whole, and a plain body is moved in.
 */
#include "window/answer.h"

#include <utility>

#include "desktop/http/body.h"

namespace window {

std::string_view Answer::Bytes() const {
  // A source that does not give its bytes in place hands over none.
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
    if (auto whole = desktop::ReadWhole(*res.stream)) {
      a.body = std::move(*whole);
    } else {
      a.cut = std::move(whole).error();
    }
    res.stream.reset();
  } else {
    a.body = std::move(res.body);
  }
  a.response = std::move(res);
  return a;
}

}  // namespace window
