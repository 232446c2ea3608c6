// Time texts written into records and notes (RFC 3339), their reader, and the UTC
// calendar date of a moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumvale::text {

// How the UTC offset is written: "+00:00" or "Z".
enum class UtcOffset { plus_zero, z };

// "YYYY-MM-DDTHH:MM:SS", then a fraction of the second only when it is not zero, in
// 3, 6 or 9 digits (the fewest that hold it exactly), then the offset. Moments before
// year 0 or after year 9999 are clamped to the first or last second of that range.
std::string rfc3339_utc(std::chrono::system_clock::time_point t, UtcOffset style);

// The current time, as rfc3339_utc(now, UtcOffset::plus_zero).
std::string now_rfc3339();

// A duration as the logs write it: the largest unit of s, ms, µs, ns in which it is
// at least 1, with as many decimals as it needs ("1.234567s", "12.5ms", "300ns").
std::string duration_text(std::chrono::nanoseconds elapsed);

struct ParsedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> utc;
  int offset_seconds;  // the offset the text was written with; east of UTC is positive
};

// Reads an RFC 3339 date-time: "YYYY-MM-DD", a 'T', 't' or ' ', "HH:MM:SS", an optional
// '.' and one or more digits (the first nine count), then 'Z', 'z' or "+HH:MM"/"-HH:MM".
// Fields are range-checked (the day against its month, leap years included); a leap
// second ":60" reads as ":59". Nothing may follow. Moments the nanosecond clock cannot
// hold (before about 1678 or after about 2261) are refused too.
std::optional<ParsedTime> parse_rfc3339(std::string_view text);

struct UtcDate {
  int year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
  friend bool operator==(const UtcDate&, const UtcDate&) = default;
};

// The calendar date in UTC of a moment.
UtcDate utc_date(std::chrono::system_clock::time_point t);

// The calendar date in UTC of a count of seconds since 1970-01-01T00:00:00Z; none when
// it falls outside the years 0 to 9999.
std::optional<UtcDate> utc_date_of_unix_seconds(std::int64_t seconds);

}  // namespace lumvale::text
