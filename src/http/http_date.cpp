/*
 * Turns Unix seconds into the 29-character HTTP date and reads that form and two older ones back.
 * Parsing tries the forms in turn, each with a fresh cursor over the whole text, so a form that
 * matches halfway leaves no position behind. The fields of the form that fits go through one range
 * check and conversion, as UTC. Day and month names come from fixed tables, so the process locale
 * plays no part.
 */
#include "http/http_date.hpp"

#include <array>
#include <ctime>

namespace qv::http {

namespace {
// Sunday comes first because formatHttpDate indexes this with tm_wday, where 0 is Sunday.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position is the month counted from 0, as in tm_mon, for writing and reading alike: Nov is
// 10.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Reads a fixed text form field by field; any mismatch fails the whole parse.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // Consumes text only on a match, which lets oneOf try name after name from the same place.
  bool lit(std::string_view t) {
    if (!s_.starts_with(t)) return false;
    s_.remove_prefix(t.size());
    return true;
  }
  // Exactly `n` digits; with `padSpace`, a leading blank stands for a zero.
  bool num(int n, int& out, bool padSpace = false) {
    if (s_.size() < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[i];
      // Only the first place may be blank: " 6" reads as 6, while "6 " and two blanks fail.
      if (c == ' ' && padSpace && i == 0) continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (std::size_t i = 0; i < N; ++i) {
      if (lit(names[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  [[nodiscard]] bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<std::int64_t> toUnix(int year, int mon, int day, int h, int m, int s) {
  // Second 60 is let through for a leap second; timegm carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day. Negative values need no check for the time, since num() accepts
  // digits only.
  if (mon < 0 || mon > 11 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(::timegm(&tm));
}
}  // namespace

std::string formatHttpDate(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out;
  out.reserve(29);
  out += kDays[tm.tm_wday];
  out += ", ";
  put2(out, tm.tm_mday);
  out += ' ';
  out += kMonths[tm.tm_mon];
  out += ' ';
  out += std::to_string(tm.tm_year + 1900);
  out += ' ';
  put2(out, tm.tm_hour);
  out += ':';
  put2(out, tm.tm_min);
  out += ':';
  put2(out, tm.tm_sec);
  out += " GMT";
  return out;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  int day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c(text);
    // "Sunday" matches "Sun" here and then fails at the comma, which passes the text on to the
    // next form. The weekday is not compared with the date.
    if (c.oneOf(kDays) && c.lit(", ") && c.num(2, day) && c.lit(" ") && c.oneOf(kMonths, &mon) &&
        c.lit(" ") && c.num(4, year) && c.lit(" ") && c.num(2, h) && c.lit(":") && c.num(2, m) &&
        c.lit(":") && c.num(2, s) && c.lit(" GMT") && c.done()) {
      return toUnix(year, mon, day, h, m, s);
    }
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    Cursor c(text);
    if (c.oneOf(kLongDays) && c.lit(", ") && c.num(2, day) && c.lit("-") && c.oneOf(kMonths, &mon) &&
        c.lit("-") && c.num(2, year) && c.lit(" ") && c.num(2, h) && c.lit(":") && c.num(2, m) &&
        c.lit(":") && c.num(2, s) && c.lit(" GMT") && c.done()) {
      // Two-digit years turn over at 69: 94 gives 1994, 69 gives 1969 and 68 gives 2068.
      return toUnix(year >= 69 ? 1900 + year : 2000 + year, mon, day, h, m, s);
    }
  }
  {  // Sun Nov  6 08:49:37 1994
    Cursor c(text);
    if (c.oneOf(kDays) && c.lit(" ") && c.oneOf(kMonths, &mon) && c.lit(" ") && c.num(2, day, true) &&
        c.lit(" ") && c.num(2, h) && c.lit(":") && c.num(2, m) && c.lit(":") && c.num(2, s) && c.lit(" ") &&
        c.num(4, year) && c.done()) {
      return toUnix(year, mon, day, h, m, s);
    }
  }
  return std::nullopt;
}

}  // namespace qv::http
