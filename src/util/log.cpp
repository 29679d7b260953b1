/*
 * Writes timestamped lines to standard error, one fwrite per line.
 */
#include "util/log.h"

#include <cstdio>
#include <mutex>

#include "util/time.h"

namespace util {

void LogLine(std::string_view line) {
  static std::mutex mu;
  std::string out = FormatLocal(Time::Now(), "%Y/%m/%d %H:%M:%S ");
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // The line is built before locking, so the lock covers only the write.
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace util
