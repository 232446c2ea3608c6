// Local calendar days for the index's day filters: reading a day text, the first
// instant of a local day, and the local date of an instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace lumvale::utils {

using LocalDate = std::tuple<int, int, int>;  // year, month, day

// The local calendar date of Unix seconds (honours TZ); none outside the platform's range.
std::optional<LocalDate> local_date_of(std::int64_t seconds);

// "YYYY-MM-DD" of the local date of `seconds`, today's when it cannot be formed.
std::string local_date_text(std::int64_t seconds);

// "YYYY-M-D": a four-digit year, one or two digits for month and day, nothing after,
// and a real calendar date.
std::optional<std::chrono::year_month_day> parse_day(std::string_view text);

// The first instant whose local calendar date is `day` or later.
std::int64_t local_day_start(std::chrono::year_month_day day);

// A double as whole seconds: saturating at the ends, NaN as 0, the fraction cut toward zero.
std::int64_t saturating_int64(double value);

}  // namespace lumvale::utils
