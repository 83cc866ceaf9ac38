/*
 * Splits a time point into local calendar fields and nanoseconds, from which both text forms are
 * built.
 */
#include "core/timefmt.hpp"

#include <ctime>

#include <fmt/format.h>

namespace qv {

namespace {
struct Split {
  std::tm tm;
  long long nanos;  // 0..999'999'999
};

Split localSplit(WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1.5 s splits into -1 and
  // -500,000,000 ns, then becomes -2 and +500,000,000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const auto tt = static_cast<std::time_t>(secs);
  Split s{};
  localtime_r(&tt, &s.tm);
  s.nanos = frac;
  return s;
}
}  // namespace

std::string rfc3339(WallTime t) {
  const Split s = localSplit(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  if (s.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 50,000,000 ns is "050000000", then ".05".
    std::string digits = fmt::format("{:09}", s.nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  const long off = s.tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on a positive value: -12600 s becomes
    // "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string clockTime(WallTime t) {
  const Split s = localSplit(t);
  return fmt::format("{:02}:{:02}:{:02}", s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::int64_t unixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace qv
