// Small pieces of the speech engine stand-in that are not about audio or HTTP: reading
// its environment, the record file, and counting how often a fault has struck.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumvale::tools {

// The value of an environment variable, or none when it is unset.
std::optional<std::string> env_value(const char* name);

// Appends one JSON object per line to the file named by MURMEL_STANDIN_RECORD. Each
// line goes out in one write on a descriptor opened for appending, under a lock, so
// lines of concurrent requests (and of other stand-in processes sharing the file)
// never interleave. Without the variable nothing is written.
void record_line(const nlohmann::json& value);

// Dumps JSON the way every line of the stand-in is written: compact, and with bytes
// that are not UTF-8 replaced instead of throwing.
std::string dump_json(const nlohmann::json& value);

// Whether the configured fault strikes on this occasion. Without
// MURMEL_STANDIN_FAULT_TIMES it always does. With it set to N, the occasions are
// numbered from 0 in the file MURMEL_STANDIN_COUNTER (read, incremented and replaced
// under an exclusive lock on "<counter>.lock", so several stand-ins count together);
// the fault strikes while the number is below N. Without a counter file the count
// lives in this process only.
bool fault_strikes();

}  // namespace lumvale::tools
