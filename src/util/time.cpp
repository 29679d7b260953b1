/*
 * Formats and parses RFC 3339 times for Time values, keeping the zero time apart from the Unix
 * epoch. Formatting splits an instant into calendar fields through the C library, in local time or
 * UTC, then appends a trimmed fraction and the offset. Parsing reads the fixed layout with Reader,
 * checks each field's range, turns the civil date into days with daysFromCivil and subtracts the
 * zone offset. The zero time formats as kZero, and that instant parses back to the zero Time.
 */
#include "util/time.h"

#include <fmt/format.h>

#include <ctime>

#include "util/format.h"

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
  // This is floor division: 1.5 s before 1970 gives ns = -1500000000, so secs -1 and nanos
  // -500000000, which become secs -2 and nanos 500000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  Split s;
  s.nanos = nanos;
  if (local) {
    localtime_r(&secs, &s.tm);
    // tm_gmtoff is the local zone's offset east of UTC at that instant, daylight saving included.
    s.offsetSeconds = s.tm.tm_gmtoff;
  } else {
    gmtime_r(&secs, &s.tm);
  }
  return s;
}

std::string fraction(long nanos) {
  if (nanos == 0) return "";
  // Nine digits, then trimmed: 500000000 gives ".500000000" and then ".5"; zero nanoseconds give
  // no fraction at all.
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
  // An offset of -19800 seconds is written as "-05:30".
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}


// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counting years from March puts the leap day last: 1970-01-01 becomes month 1 of 1969, and the
  // sum comes to 719468, which the last step turns into zero.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int64_t y, int64_t m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Reads RFC 3339 text left to right; every reader fails the whole parse by returning false.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Digits(size_t n, int64_t& out) {
    // pos_ never passes the end of the text, so this subtraction cannot wrap.
    if (s_.size() - pos_ < n) return false;
    out = 0;
    for (size_t i = 0; i < n; i++) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  bool Char(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    pos_++;
    return true;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool AtEnd() const { return pos_ == s_.size(); }
  // The digits of a fraction, scaled to nanoseconds; one to nine of them.
  bool Fraction(int64_t& nanos) {
    size_t n = 0;
    nanos = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // A tenth digit fails the parse; it is not rounded away.
      if (++n > 9) return false;
      nanos = nanos * 10 + (s_[pos_++] - '0');
    }
    if (n == 0) return false;
    // Fewer digits are scaled up: "5" becomes 500000000 nanoseconds.
    for (; n < 9; n++) nanos *= 10;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Seconds from 1970 of 0001-01-01T00:00:00Z, the zero time's instant.
constexpr int64_t kZeroUnix = -62135596800;

}  // namespace

std::string FormatRFC3339Local(Time t) { return format(t, true); }
std::string FormatRFC3339UTC(Time t) { return format(t, false); }

Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&](const char* why) { return Fail(Errorf("parsing time {}: {}", Quote(text), why)); };
  Reader r(text);
  int64_t year, month, day, hour, minute, second, nanos = 0;
  if (!(r.Digits(4, year) && r.Char('-') && r.Digits(2, month) && r.Char('-') && r.Digits(2, day) && r.Char('T') &&
        r.Digits(2, hour) && r.Char(':') && r.Digits(2, minute) && r.Char(':') && r.Digits(2, second))) {
    return fail("not RFC 3339");
  }
  if (r.Char('.') && !r.Fraction(nanos)) return fail("bad fraction of a second");
  int64_t offset = 0;
  if (!r.Char('Z')) {
    // The sign is peeked before Char consumes it; a missing sign fails the next step.
    int sign = r.Peek('-') ? -1 : 1;
    int64_t oh, om;
    if (!((r.Char('+') || r.Char('-')) && r.Digits(2, oh) && r.Char(':') && r.Digits(2, om))) {
      return fail("bad zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  }
  // Ranges are checked only once the whole text has the right shape.
  if (!r.AtEnd()) return fail("extra text");
  if (month < 1 || month > 12) return fail("month out of range");
  // February 29 passes only in leap years: 2024 does, 2100 does not.
  if (day < 1 || day > daysInMonth(year, month)) return fail("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return fail("time of day out of range");

  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // 0001-01-01T00:00:00Z, written with any offset, lands on kZeroUnix and comes back as the zero
  // Time, not as a set instant.
  if (secs == kZeroUnix && nanos == 0) return Time();
  using namespace std::chrono;
  // The clock counts in a fixed unit; keep one second of room for the fraction.
  constexpr int64_t limit = duration_cast<seconds>(Time::Clock::duration::max()).count() - 1;
  // Staying within limit seconds either way leaves room to add up to one second of fraction in the
  // clock's unit.
  if (secs > limit || secs < -limit) return fail("outside the range of the clock");
  return Time(Time::Clock::time_point(duration_cast<Time::Clock::duration>(seconds(secs)) +
                                      duration_cast<Time::Clock::duration>(nanoseconds(nanos))));
}

std::string FormatLocal(Time t, const char* layout) {
  Split s = split(t, true);
  char buf[128];
  // strftime returns zero when the result does not fit in 128 bytes, and the text is then empty.
  size_t n = std::strftime(buf, sizeof buf, layout, &s.tm);
  return std::string(buf, n);
}

}  // namespace util
