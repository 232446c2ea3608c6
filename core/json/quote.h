// JSON string literals for the few records whose bytes are written by hand (a fixed
// member order or float layout that a general JSON value would not keep).
#pragma once

#include <string>
#include <string_view>

namespace lumvale::json {

// `text` as a JSON string literal: the quotes added, `"` and `\` escaped, \n \r \t \b
// \f as two characters, other control characters as \u00XX (lower-case hex). All
// other bytes, DEL and non-ASCII included, are copied as they are.
std::string quote(std::string_view text);

}  // namespace lumvale::json
