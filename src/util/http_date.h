#pragma once
// HTTP dates (Last-Modified, If-Modified-Since, If-Range, Retry-After), whole seconds in GMT.
// The day and month names are fixed English, whatever the process locale.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.h"

namespace util {

// "Sun, 06 Nov 1994 08:49:37 GMT"; fractions of the second are dropped.
std::string FormatHTTPDate(Time t);

// How a reader takes the names of days and months: as written ("Sun", "Nov"), or in any
// letter case.
enum class HTTPDateNames { Exact, AnyCase };

// Reads the preferred form and the two obsolete ones ("Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994") strictly: fixed spacing, fixed-width digits, a real calendar day.
// A two-digit year more than fifty years ahead of `now` belongs to the century before. In
// whole seconds, so that a date far beyond what the clock's finer unit holds still reads;
// nothing for any other text.
std::optional<std::chrono::sys_seconds> ParseHTTPDate(
    std::string_view text, HTTPDateNames names = HTTPDateNames::Exact,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The time cut to whole seconds, as an HTTP date carries it.
Time TruncateToSeconds(Time t);

}  // namespace util
