#include "core-lib/utils/local_days.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace lumvale::utils {

// Saturating, NaN as 0; the fraction is cut toward zero.
std::int64_t saturating_int64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::optional<LocalDate> local_date_of(std::int64_t seconds) {
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string local_date_text(std::int64_t seconds) {
  auto date = local_date_of(seconds);
  if (!date) date = local_date_of(static_cast<std::int64_t>(std::time(nullptr)));
  if (!date) return "unknown";
  auto [y, m, d] = *date;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// "YYYY-M-D" with one or two digits for month and day; nothing may follow.
std::optional<std::chrono::year_month_day> parse_day(std::string_view text) {
  auto dash1 = text.find('-');
  if (dash1 != 4) return std::nullopt;
  auto dash2 = text.find('-', dash1 + 1);
  if (dash2 == std::string_view::npos) return std::nullopt;
  std::string_view y = text.substr(0, dash1), m = text.substr(dash1 + 1, dash2 - dash1 - 1),
                   d = text.substr(dash2 + 1);
  if (!all_digits(y) || !all_digits(m) || !all_digits(d) || m.size() > 2 || d.size() > 2) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{std::stoi(std::string(y))},
                                  std::chrono::month{static_cast<unsigned>(std::stoi(std::string(m)))},
                                  std::chrono::day{static_cast<unsigned>(std::stoi(std::string(d)))}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// The first instant whose local calendar date is `day` or later. Searched rather than
// asked of mktime, which gives no definite answer when a clock change skips or repeats
// local midnight; every zone's midnight lies within two days of UTC midnight.
std::int64_t local_day_start(std::chrono::year_month_day day) {
  const std::int64_t utc_midnight =
      std::chrono::sys_seconds(std::chrono::sys_days(day)).time_since_epoch().count();
  const LocalDate target{static_cast<int>(day.year()), static_cast<int>(static_cast<unsigned>(day.month())),
                         static_cast<int>(static_cast<unsigned>(day.day()))};
  std::int64_t lo = utc_midnight - 2 * 86400, hi = utc_midnight + 2 * 86400;  // lo before, hi at or after
  while (hi - lo > 1) {
    std::int64_t mid = lo + (hi - lo) / 2;
    auto date = local_date_of(mid);
    if (date && *date >= target)
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

}  // namespace lumvale::utils
