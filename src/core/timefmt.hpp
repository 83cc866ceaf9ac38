#pragma once
// Points in time as text, in the computer's local time zone; the wall clock in Unix seconds.

#include <chrono>
#include <cstdint>
#include <string>

namespace qv {

using WallTime = std::chrono::system_clock::time_point;

// RFC 3339: "2024-06-10T14:13:20.1234567+08:00"; the fraction only when not zero (trailing zeros
// cut), "Z" for a zero offset.
std::string rfc3339(WallTime t);

// "14:13:20" (24-hour clock, local time).
std::string clockTime(WallTime t);

// Whole seconds since the Unix epoch, now.
std::int64_t unixNow();

}  // namespace qv
