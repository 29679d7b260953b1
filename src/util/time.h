#pragma once
// Times as the documents write them: RFC 3339 with up to nine fractional digits, trailing
// zeros dropped; the zero time (unset) is 0001-01-01T00:00:00Z.
#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// A wall-clock instant, or the zero time.
class Time {
 public:
  using Clock = std::chrono::system_clock;
  Time() = default;  // the zero time
  explicit Time(Clock::time_point tp) : tp_(tp), set_(true) {}
  static Time Now() { return Time(Clock::now()); }

  bool IsZero() const { return !set_; }
  Clock::time_point Point() const { return tp_; }
  bool operator==(const Time&) const = default;

 private:
  Clock::time_point tp_{};
  bool set_ = false;
};

// Local time with its UTC offset ("2026-12-12T15:04:05.5+01:00").
std::string FormatRFC3339Local(Time t);
// UTC with the letter Z.
std::string FormatRFC3339UTC(Time t);
// Reads RFC 3339 text with any offset and up to nine fractional digits ("2026-12-12T14:05:08.5Z",
// "2026-12-12T22:05:08+08:00"). The zero time's instant reads back as the zero Time; an instant
// the clock cannot hold is refused.
Result<Time> ParseRFC3339(std::string_view text);
// Local time without a zone in the given strftime layout ("%Y%m%d-%H%M%S").
std::string FormatLocal(Time t, const char* layout);

}  // namespace util
