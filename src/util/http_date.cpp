#include "util/http_date.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace util {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a text left to right; every step either consumes what it expects or fails.
class Scanner {
 public:
  Scanner(std::string_view s, HTTPDateNames names) : s_(s), names_(names) {}
  bool Done() const { return s_.empty(); }
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits, no sign (a leading blank stands for a zero when `blankPad`).
  bool Num(size_t width, int& out, bool blankPad = false) {
    if (s_.size() < width) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = s_[i];
      if (i == 0 && blankPad && c == ' ') c = '0';
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(width);
    out = v;
    return true;
  }
  // A name from the list; its index.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (sameName(names[i])) {
        s_.remove_prefix(names[i].size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

 private:
  bool sameName(std::string_view want) const {
    if (s_.size() < want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (fold(s_[i]) != fold(want[i])) return false;
    }
    return true;
  }
  // ASCII only, whatever the locale.
  char fold(char c) const {
    return names_ == HTTPDateNames::AnyCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }

  std::string_view s_;
  HTTPDateNames names_;
};

struct Fields {
  int wday = 0, day = 0, month = 0, year = 0, hour = 0, min = 0, sec = 0;
};

bool clock(Scanner& sc, Fields& f) {
  return sc.Num(2, f.hour) && sc.Lit(":") && sc.Num(2, f.min) && sc.Lit(":") && sc.Num(2, f.sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imfFixdate(Scanner sc, Fields& f) {
  return sc.Name(kDays, f.wday) && sc.Lit(", ") && sc.Num(2, f.day) && sc.Lit(" ") && sc.Name(kMonths, f.month) &&
         sc.Lit(" ") && sc.Num(4, f.year) && sc.Lit(" ") && clock(sc, f) && sc.Lit(" GMT") && sc.Done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the year still has two digits.
bool rfc850(Scanner sc, Fields& f) {
  return sc.Name(kLongDays, f.wday) && sc.Lit(", ") && sc.Num(2, f.day) && sc.Lit("-") && sc.Name(kMonths, f.month) &&
         sc.Lit("-") && sc.Num(2, f.year) && sc.Lit(" ") && clock(sc, f) && sc.Lit(" GMT") && sc.Done();
}

// "Sun Nov  6 08:49:37 1994"
bool asctime(Scanner sc, Fields& f) {
  return sc.Name(kDays, f.wday) && sc.Lit(" ") && sc.Name(kMonths, f.month) && sc.Lit(" ") &&
         sc.Num(2, f.day, true) && sc.Lit(" ") && clock(sc, f) && sc.Lit(" ") && sc.Num(4, f.year) && sc.Done();
}

// The most recent year ending in `yy` that is at most fifty years ahead of now.
int fullYear(int yy, system_clock::time_point now) {
  int thisYear = static_cast<int>(year_month_day(floor<days>(now)).year());
  int full = thisYear / 100 * 100 + yy;
  return full > thisYear + 50 ? full - 100 : full;
}

}  // namespace

Time TruncateToSeconds(Time t) {
  if (t.IsZero()) return t;
  return Time(floor<seconds>(t.Point()));
}

std::string FormatHTTPDate(Time t) {
  auto secs = floor<seconds>(t.Point()).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<sys_seconds> ParseHTTPDate(std::string_view text, HTTPDateNames names, system_clock::time_point now) {
  Scanner sc(text, names);
  Fields f;
  if (rfc850(sc, f)) {
    f.year = fullYear(f.year, now);
  } else if (!imfFixdate(sc, f) && !asctime(sc, f)) {
    return std::nullopt;
  }
  year_month_day ymd{year(f.year), month(static_cast<unsigned>(f.month + 1)), day(static_cast<unsigned>(f.day))};
  // Second 60 is a leap second; it reads as the first second of the next minute.
  if (!ymd.ok() || f.hour > 23 || f.min > 59 || f.sec > 60) return std::nullopt;
  return sys_days(ymd) + hours(f.hour) + minutes(f.min) + seconds(f.sec);
}

}  // namespace util
