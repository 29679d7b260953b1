#pragma once
// A handler's answer as the web view takes it: one block of bytes of known length, kept alive by
// the answer until the web view lets go of them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/http/message.h"
#include "util/error.h"

namespace window {

struct Answer {
  desktop::Response response;  // status and headers; its body is below
  std::string body;            // the body, read whole unless it lies in memory of its own
  std::unique_ptr<desktop::BodySource> inPlace;  // a body handed over where it lies
  std::optional<util::Error> cut;                // what cut a streamed body short

  // The bytes to hand over.
  std::string_view Bytes() const;
  // Hands over no bytes (an answer to HEAD).
  void DropBody();
};

// The response ready to hand over: a body that lies in memory that lives with its source (the
// cached catalog, shared by every request) is handed over there, not copied; any other streamed
// body is read whole.
Answer Complete(desktop::Response res);

}  // namespace window
