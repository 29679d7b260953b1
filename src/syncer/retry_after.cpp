// Retry-After: delay-seconds or an HTTP-date (IMF-fixdate, the obsolete RFC 850 form, or the
// asctime form), read strictly; names of days and months in any letter case.
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

#include "syncer/retry.h"

namespace syncer {

namespace {

using namespace std::chrono;

// Reads a text left to right; every step either consumes what it expects or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool end() const { return i_ == s_.size(); }
  // Consumes want only on an exact match; on a mismatch the position stays, which lets asctime
  // probe for the padding blank and fall back to two digits.
  bool lit(std::string_view want) {
    if (s_.substr(i_, want.size()) != want) return false;
    i_ += want.size();
    return true;
  }
  // Exactly n digits.
  std::optional<int> digits(size_t n) {
    // Fails without moving when fewer than n characters remain or any of them is not a digit, so a
    // short or mixed field never consumes part of itself.
    if (i_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; k++) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    return v;
  }
  // A name from the list, letter case ignored; its index.
  template <size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    // Tries the names in order and takes the first whose letters match ignoring case; the position
    // moves only on a match, e.g. "nov" against months gives 10.
    for (size_t k = 0; k < N; k++) {
      std::string_view want = names[k];
      if (i_ + want.size() > s_.size()) continue;
      bool same = true;
      for (size_t j = 0; j < want.size() && same; j++) {
        same = std::tolower(static_cast<unsigned char>(s_[i_ + j])) == std::tolower(static_cast<unsigned char>(want[j]));
      }
      if (same) {
        i_ += want.size();
        return static_cast<int>(k);
      }
    }
    return std::nullopt;
  }
  size_t pos() const { return i_; }
  void seek(size_t i) { i_ = i; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

constexpr std::array<std::string_view, 7> shortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Parts {
  int year, month, day, hour, minute, second;
};

// ymd.ok() rejects days the month lacks, such as 30 Feb or 29 Feb 1900; only upper bounds are
// checked for the clock, as digits never yields a negative value.
std::optional<sys_seconds> toTime(const Parts& p) {
  year_month_day ymd{year(p.year), month(static_cast<unsigned>(p.month)), day(static_cast<unsigned>(p.day))};
  if (!ymd.ok() || p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  return sys_days(ymd) + hours(p.hour) + minutes(p.minute) + seconds(p.second);
}

// "08:49:37"
bool clock(Cursor& c, Parts& p) {
  auto h = c.digits(2);
  if (!h || !c.lit(":")) return false;
  auto m = c.digits(2);
  if (!m || !c.lit(":")) return false;
  auto s = c.digits(2);
  if (!s) return false;
  p.hour = *h;
  p.minute = *m;
  p.second = *s;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<sys_seconds> imfFixdate(std::string_view s) {
  Cursor c(s);
  Parts p{};
  // Traced on "Sun, 06 Nov 1994 08:49:37 GMT": month index 10 becomes 11, day 6, year 1994; the
  // day name is read but not checked against the date.
  if (!c.name(shortDays) || !c.lit(", ")) return std::nullopt;
  auto d = c.digits(2);
  if (!d || !c.lit(" ")) return std::nullopt;
  auto m = c.name(months);
  if (!m || !c.lit(" ")) return std::nullopt;
  auto y = c.digits(4);
  // Requiring the end means any trailing text, even a blank, rejects the whole form.
  if (!y || !c.lit(" ") || !clock(c, p) || !c.lit(" GMT") || !c.end()) return std::nullopt;
  p.year = *y;
  p.month = *m + 1;
  p.day = *d;
  return toTime(p);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years ahead of now
// belongs to the century before.
std::optional<sys_seconds> rfc850(std::string_view s, system_clock::time_point now) {
  Cursor c(s);
  Parts p{};
  if (!c.name(longDays) || !c.lit(", ")) return std::nullopt;
  auto d = c.digits(2);
  if (!d || !c.lit("-")) return std::nullopt;
  auto m = c.name(months);
  if (!m || !c.lit("-")) return std::nullopt;
  auto y = c.digits(2);
  if (!y || !c.lit(" ") || !clock(c, p) || !c.lit(" GMT") || !c.end()) return std::nullopt;
  // E.g. now in 2024: "94" gives 2094, more than 2074, so 1994; "30" gives 2030 and stays.
  int thisYear = static_cast<int>(year_month_day(floor<days>(now)).year());
  int full = thisYear / 100 * 100 + *y;
  if (full > thisYear + 50) full -= 100;
  p.year = full;
  p.month = *m + 1;
  p.day = *d;
  return toTime(p);
}

// "Sun Nov  6 08:49:37 1994" (a one-digit day is padded with a blank)
std::optional<sys_seconds> asctime(std::string_view s) {
  Cursor c(s);
  Parts p{};
  if (!c.name(shortDays) || !c.lit(" ")) return std::nullopt;
  auto m = c.name(months);
  if (!m || !c.lit(" ")) return std::nullopt;
  std::optional<int> d;
  // A second blank after the month means a padded one-digit day, as in "Nov  6"; otherwise exactly
  // two digits are needed, so "Nov 6" fails.
  if (c.lit(" ")) {
    d = c.digits(1);
  } else {
    d = c.digits(2);
  }
  if (!d || !c.lit(" ") || !clock(c, p) || !c.lit(" ")) return std::nullopt;
  auto y = c.digits(4);
  if (!y || !c.end()) return std::nullopt;
  p.year = *y;
  p.month = *m + 1;
  p.day = *d;
  return toTime(p);
}

// "[+-]digits" as a whole; nothing when the text is something else.
std::optional<Duration> delaySeconds(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // Each step is clamped to the cap, so any number of digits cannot overflow v and a value past
  // the cap reads as the cap.
  constexpr int64_t cap = duration_cast<seconds>(maxRetryAfter).count();
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = std::min<int64_t>(cap, v * 10 + (s[i] - '0'));
  }
  // A negative or zero delay means retry at once.
  if (negative || v == 0) return Duration::zero();
  return duration_cast<Duration>(seconds(v));
}

}  // namespace

Duration parseRetryAfter(std::string_view text, system_clock::time_point now) {
  if (text.empty()) return Duration::zero();
  // A zero delay falls through to the date forms, which cannot read a bare number and so also end
  // in zero.
  if (auto d = delaySeconds(text); d && *d > Duration::zero()) return *d;
  auto when = imfFixdate(text);
  if (!when) when = rfc850(text, now);
  if (!when) when = asctime(text);
  // In seconds first: a far date would overflow nanoseconds since 1970.
  auto nowSeconds = floor<seconds>(now);
  if (!when || *when <= nowSeconds) return Duration::zero();
  seconds ahead = *when - nowSeconds;
  if (ahead >= floor<seconds>(maxRetryAfter)) return maxRetryAfter;
  // ahead is counted from the floored now, so the fraction past the whole second is taken back:
  // now at T+0.4 s and a date at T+30 s give 29.6 s.
  return duration_cast<Duration>(ahead) - (now - nowSeconds);
}

}  // namespace syncer
