// Keeps repeated log lines down: a line under a key is let through when its text
// changed or ten minutes passed since the key last let one through.
#pragma once

#include <string_view>

namespace lumvale::utils {

// True when `key` has no entry, its entry holds another `value`, or it is at least
// 600 seconds old; then records `value` and the time. Otherwise false, changing
// nothing. One table for the process; safe from any thread.
bool once_per_ten_minutes(std::string_view key, std::string_view value);

}  // namespace lumvale::utils
