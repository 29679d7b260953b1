/*
 * Formats and parses HTTP dates in whole seconds of UTC. Formatting floors the time to a second,
 * breaks it down with gmtime_r and writes the preferred form from the fixed English name tables.
 * Parsing tries the three accepted forms in turn. Each form runs a Scanner that must match every
 * character exactly and reach the end of the text. The fields are then range-checked and converted
 * with timegm, and a day the month lacks is refused.
 */
#include "desktop/http_date.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <ctime>

namespace desktop {

namespace {

// Positions follow tm_wday (0 is Sunday), so FormatHTTPDate indexes by it directly.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Positions follow tm_mon (0 is January); the index Name finds goes straight into tm_mon.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step either matches exactly or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits (a leading blank stands for a zero when `blankPad`).
  bool Num(size_t width, int& out, bool blankPad = false) {
    if (s_.size() < width) return false;
    // A copy, so the blank can be rewritten without touching the text.
    std::string digits(s_.substr(0, width));
    // In asctime's day, " 6" becomes "06" and reads as 6.
    if (blankPad && digits[0] == ' ') digits[0] = '0';
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + width, out);
    // Fails unless all width characters were consumed, e.g. "6 " with width 2 stops after one.
    if (ec != std::errc() || p != digits.data() + width) return false;
    s_.remove_prefix(width);
    return true;
  }
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    // The first name that prefixes the text wins; in these tables no name is a prefix of another.
    for (size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

struct Fields {
  int wday = 0, day = 0, month = 0, year = 0, hour = 0, min = 0, sec = 0;
};

bool clock(Scanner& sc, Fields& f) {
  return sc.Num(2, f.hour) && sc.Lit(":") && sc.Num(2, f.min) && sc.Lit(":") && sc.Num(2, f.sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imfFixdate(std::string_view s, Fields& f) {
  Scanner sc(s);
  return sc.Name(kDays, f.wday) && sc.Lit(", ") && sc.Num(2, f.day) && sc.Lit(" ") && sc.Name(kMonths, f.month) &&
         sc.Lit(" ") && sc.Num(4, f.year) && sc.Lit(" ") && clock(sc, f) && sc.Lit(" GMT") && sc.Done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 70 are 20xx, the others 19xx.
bool rfc850(std::string_view s, Fields& f) {
  Scanner sc(s);
  if (!(sc.Name(kLongDays, f.wday) && sc.Lit(", ") && sc.Num(2, f.day) && sc.Lit("-") && sc.Name(kMonths, f.month) &&
        sc.Lit("-") && sc.Num(2, f.year) && sc.Lit(" ") && clock(sc, f) && sc.Lit(" GMT") && sc.Done())) {
    return false;
  }
  // "94" gives 1994, "05" gives 2005.
  f.year += f.year < 70 ? 2000 : 1900;
  return true;
}

// "Sun Nov  6 08:49:37 1994"
bool asctime(std::string_view s, Fields& f) {
  Scanner sc(s);
  return sc.Name(kDays, f.wday) && sc.Lit(" ") && sc.Name(kMonths, f.month) && sc.Lit(" ") &&
         sc.Num(2, f.day, true) && sc.Lit(" ") && clock(sc, f) && sc.Lit(" ") && sc.Num(4, f.year) && sc.Done();
}

}  // namespace

util::Time TruncateToSeconds(util::Time t) {
  // A zero time stays zero, so "unknown" survives the cut.
  if (t.IsZero()) return t;
  return util::Time(std::chrono::floor<std::chrono::seconds>(t.Point()));
}

std::string FormatHTTPDate(util::Time t) {
  // floor, not truncation, so a time before the epoch goes to the earlier second.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.Point()).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Broken down in UTC whatever the process time zone.
  gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<util::Time> ParseHTTPDate(std::string_view text) {
  Fields f;
  // Each form scans the whole text afresh; the first that matches fills f.
  if (!imfFixdate(text, f) && !rfc850(text, f) && !asctime(text, f)) return std::nullopt;
  // A second of 60 is let through for a leap second; Name already bounds the month.
  if (f.day < 1 || f.day > 31 || f.hour > 23 || f.min > 59 || f.sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.min;
  tm.tm_sec = f.sec;
  // timegm reads tm as UTC and normalises it in place, e.g. 31 Feb 1994 comes back as 3 Mar.
  std::time_t secs = timegm(&tm);
  // A day past the month's end would have rolled over into the next month.
  if (tm.tm_mday != f.day) return std::nullopt;
  return util::Time(util::Time::Clock::time_point(std::chrono::seconds(secs)));
}

}  // namespace desktop
