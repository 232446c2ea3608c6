// What a scalar of a record means. Records resolve a plain scalar by their own rules,
// not by a library's YAML 1.1 schema: `yes`, `on` and `y` stay text, booleans are only
// the three spellings of true and false, and numbers follow the YAML 1.2 core schema.
// Quoted and block scalars are always text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/yaml/event_reader.h"

namespace lumvale::yaml {

// A plain scalar that is empty, `~`, `null`, `Null` or `NULL`.
bool is_null(const Scalar& s);

// Plain `true`, `True`, `TRUE`, `false`, `False` or `FALSE`.
std::optional<bool> to_bool(const Scalar& s);

// A plain integer: decimal with an optional sign, `0x` hexadecimal or `0o` octal.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool fits = true;  // false: the magnitude needs more than 64 bits
};
std::optional<Integer> to_integer(const Scalar& s);

// A plain number: an integer as above, a decimal with a fraction or an exponent, or
// `.inf`, `+.inf`, `-.inf`, `.nan` (lower, Title or UPPER case). Decimals beyond the
// range of a double read as an infinity or a zero, as they round.
std::optional<double> to_float(const Scalar& s);

// What was found, for "invalid type" and "invalid value" messages: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"".
std::string describe(const Scalar& s);

// The text between double quotes, with quotes, backslashes and control characters
// escaped, as error messages show it.
std::string debug_quoted(std::string_view text);

}  // namespace lumvale::yaml
