#pragma once
// HTTP dates (Last-Modified, If-Modified-Since, If-Range), whole seconds in GMT. The day and
// month names are fixed English, whatever the process locale.
#include <optional>
#include <string>
#include <string_view>

#include "util/time.h"

namespace desktop {

// "Sun, 06 Nov 1994 08:49:37 GMT"; fractions of the second are dropped.
std::string FormatHTTPDate(util::Time t);

// Reads the preferred form and the two obsolete ones ("Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"); nothing for any other text.
std::optional<util::Time> ParseHTTPDate(std::string_view text);

// The time cut to whole seconds, as an HTTP date carries it.
util::Time TruncateToSeconds(util::Time t);

}  // namespace desktop
