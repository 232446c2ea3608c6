#include "core/text/time_text.h"

#include <fmt/format.h>

#include <limits>

namespace lumvale::text {

namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// The calendar range the texts are written in.
constexpr sys_days kFirstDay = sys_days{year{0} / January / 1};
constexpr sys_days kLastDay = sys_days{year{9999} / December / 31};

std::string_view offset_text(UtcOffset style) { return style == UtcOffset::z ? "Z" : "+00:00"; }

// The fraction of a second in the fewest of 3, 6 or 9 digits that hold it exactly.
void append_fraction(std::string& out, std::int64_t nanos) {
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
}

// Reads `count` decimal digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

std::string rfc3339_utc(system_clock::time_point t, UtcOffset style) {
  const auto whole = floor<seconds>(t);
  const auto day = floor<days>(whole);
  const year_month_day ymd{day};
  std::string out;
  out.reserve(35);
  if (ymd.year() < year{0}) {
    out = "0000-01-01T00:00:00";
  } else if (ymd.year() > year{9999}) {
    out = "9999-12-31T23:59:59";
  } else {
    const hh_mm_ss<seconds> tod{whole - day};
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                   unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                   tod.seconds().count());
    append_fraction(out, duration_cast<nanoseconds>(t - whole).count());
  }
  out += offset_text(style);
  return out;
}

std::string now_rfc3339() { return rfc3339_utc(system_clock::now(), UtcOffset::plus_zero); }

std::optional<ParsedTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DD[Tt ]HH:MM:SS
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!read_digits(s, 0, 4, y) || !at(s, 4, '-') || !read_digits(s, 5, 2, mo) || !at(s, 7, '-') ||
      !read_digits(s, 8, 2, d))
    return std::nullopt;
  if (!(at(s, 10, 'T') || at(s, 10, 't') || at(s, 10, ' '))) return std::nullopt;
  if (!read_digits(s, 11, 2, h) || !at(s, 13, ':') || !read_digits(s, 14, 2, mi) || !at(s, 16, ':') ||
      !read_digits(s, 17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second: the clock has no place for it

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (at(s, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == first) return std::nullopt;
    for (; kept < 9; ++kept) nanos *= 10;
  }

  int offset = 0;
  if (at(s, pos, 'Z') || at(s, pos, 'z')) {
    ++pos;
  } else if (at(s, pos, '+') || at(s, pos, '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!read_digits(s, pos + 1, 2, oh) || !at(s, pos + 3, ':') || !read_digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::int64_t secs = std::int64_t{sys_days{ymd}.time_since_epoch().count()} * kSecondsPerDay +
                            h * 3600 + mi * 60 + sec - offset;
  // Keep secs * 1e9 + nanos within the 64-bit nanosecond count.
  constexpr std::int64_t kMaxSeconds =
      (std::numeric_limits<std::int64_t>::max() - (kNanosPerSecond - 1)) / kNanosPerSecond;
  constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond;
  if (secs > kMaxSeconds || secs < kMinSeconds) return std::nullopt;
  return ParsedTime{sys_time<nanoseconds>{nanoseconds{secs * kNanosPerSecond + nanos}}, offset};
}

UtcDate utc_date(system_clock::time_point t) {
  const year_month_day ymd{floor<days>(t)};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
}

std::optional<UtcDate> utc_date_of_unix_seconds(std::int64_t seconds) {
  std::int64_t day_count = seconds / kSecondsPerDay;
  if (seconds % kSecondsPerDay < 0) --day_count;  // floor, not truncation
  if (day_count < kFirstDay.time_since_epoch().count() || day_count > kLastDay.time_since_epoch().count())
    return std::nullopt;
  const year_month_day ymd{sys_days{days{day_count}}};
  return UtcDate{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
}

std::string duration_text(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
  struct Unit {
    std::uint64_t size;
    std::string_view name;
    int digits;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
  for (const auto& unit : kUnits) {
    if (ns < unit.size) continue;
    std::string out = std::to_string(ns / unit.size);
    std::uint64_t fraction = ns % unit.size;
    if (fraction != 0) {
      std::string digits = fmt::format("{:0{}}", fraction, unit.digits);
      while (digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + std::string(unit.name);
  }
  return std::to_string(ns) + "ns";
}

}  // namespace lumvale::text
