#pragma once
// An answer put into bytes by the program itself, for the moment the listener library takes none:
// in the middle of a request body, which is then left unread. The connection is closed after it,
// and the answer says so.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/http/message.h"

namespace desktop {

// The status line (with `reason`), the headers (a field whose name or value holds a line break
// is left out), "Content-Length", "Connection: close", and the body (a streamed one read whole).
// Nothing when a streamed body cannot be read.
std::optional<std::string> DirectAnswer(Response& res, std::string_view reason);

}  // namespace desktop
