#pragma once
// The text of a log event: the line without surrounding white space, cut to 2000 bytes so one
// runaway line cannot flood the job state. Job log files keep the whole line.
#include <cstddef>
#include <string>
#include <string_view>

namespace device {

inline constexpr size_t kLogEventBytes = 2000;

inline std::string clip(std::string_view line) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t begin = line.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  size_t end = line.find_last_not_of(space) + 1;
  line = line.substr(begin, end - begin);
  return std::string(line.substr(0, kLogEventBytes));
}

}  // namespace device
