#include "util/time.h"

#include <fmt/format.h>

#include <ctime>

namespace util {

namespace {

constexpr const char* kZero = "0001-01-01T00:00:00Z";

struct Split {
  std::tm tm{};
  long nanos = 0;
  long offsetSeconds = 0;
};

Split split(Time t, bool local) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.Point().time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long nanos = static_cast<long>(ns % 1'000'000'000);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  Split s;
  s.nanos = nanos;
  if (local) {
    localtime_r(&secs, &s.tm);
    s.offsetSeconds = s.tm.tm_gmtoff;
  } else {
    gmtime_r(&secs, &s.tm);
  }
  return s;
}

std::string fraction(long nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string format(Time t, bool local) {
  if (t.IsZero()) return kZero;
  Split s = split(t, local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, fraction(s.nanos));
  if (!local || s.offsetSeconds == 0) {
    // RFC 3339 writes a zero offset as Z.
    return out + "Z";
  }
  long off = s.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string FormatRFC3339Local(Time t) { return format(t, true); }
std::string FormatRFC3339UTC(Time t) { return format(t, false); }

std::string FormatLocal(Time t, const char* layout) {
  Split s = split(t, true);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, layout, &s.tm);
  return std::string(buf, n);
}

}  // namespace util
