#include "core/json/quote.h"

#include <fmt/format.h>

namespace lumvale::json {

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (b < 0x20) {
          out += fmt::format("\\u{:04x}", b);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace lumvale::json
