// Our own writer of YAML scalars for block-style records. A library emitter either
// quotes too little (a text `true` or `007` that reads back as a boolean or a number)
// or picks styles we cannot keep stable; here each text gets the simplest form that
// any YAML reader reads back as exactly that text:
//   plain          where nothing in it could mean anything else;
//   single-quoted  when plain would read as null, a boolean or a number (under YAML 1.1
//                  or 1.2), or is not allowed (empty, leading or trailing blanks, tabs,
//                  an indicator first, ": " or " #" inside, ':' last);
//   literal block  for text with line breaks (`|`, `|-` or `|+` to keep its trailing
//                  line breaks exactly, an indentation indicator when its first line
//                  starts with a blank);
//   double-quoted  with escapes when it holds characters a YAML stream cannot carry
//                  as they are (control characters, CR, U+0085, U+2028, U+2029, BOM).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::yaml {

// Appends the value part of `key: value` or `- value`, through the line break that
// ends it: a space and the scalar, or a block scalar's header and its lines. `indent`
// is the column of the key or dash; a block scalar's lines are indented two further.
// Fails, appending nothing, for text that is not valid UTF-8.
Result<void> append_text(std::string& out, std::string_view text, int indent);

// The shortest decimal that reads back as exactly `value`, with ".0" added when it
// would otherwise read as an integer; `.inf`, `-.inf`, `.nan`.
void append_float(std::string& out, double value);

void append_integer(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);

}  // namespace lumvale::yaml
