#pragma once
// The process log: standard error, each line prefixed "YYYY/MM/DD HH:MM:SS ".
#include <fmt/format.h>

#include <string_view>

namespace util {

void LogLine(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace util
