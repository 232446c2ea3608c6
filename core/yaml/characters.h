// UTF-8 decoding and the characters a YAML stream may carry as they are, shared by the
// emitter and the quick scanner so both draw the line in the same place.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumvale::yaml::detail {

// Decodes one UTF-8 character at `i` into `c`; returns its length, or 0 for an invalid
// sequence (overlong forms, surrogates and values past U+10FFFF included).
inline std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

// Characters that stand for themselves anywhere in a scalar, besides tab and LF:
// libyaml's printable set less U+0085, U+2028 and U+2029 (line breaks to it) and the
// byte order mark (skipped by it at the start of a line).
inline bool is_printable(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c < 0xA0) return false;
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  return c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace lumvale::yaml::detail
