#include "core/yaml/scalar.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/yaml/emitter.h"

namespace lumvale::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v < base ? v : -1;
}

// Digits of `base` (at least one) into a magnitude; `fits` goes false past 64 bits.
std::optional<Integer> read_magnitude(std::string_view digits, int base, bool negative) {
  if (digits.empty()) return std::nullopt;
  Integer out{negative, 0, true};
  for (char c : digits) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    if (out.fits && out.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) out.fits = false;
    if (out.fits) out.magnitude = out.magnitude * base + d;
  }
  return out;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal_float(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// A decimal too large or too small for a double: an infinity when its decimal
// exponent is not negative, else a zero.
double out_of_range_value(std::string_view t) {
  const bool negative = t.front() == '-';
  long long exp10 = 0;
  bool seen_point = false, seen_nonzero = false;
  long long first_nonzero_pos = 0, point_pos = 0, pos = 0;
  std::size_t i = (t.front() == '-' || t.front() == '+') ? 1 : 0;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      seen_point = true;
      point_pos = pos;
      continue;
    }
    if (t[i] != '0' && !seen_nonzero) {
      seen_nonzero = true;
      first_nonzero_pos = pos;
    }
    ++pos;
  }
  if (!seen_point) point_pos = pos;
  exp10 = point_pos - first_nonzero_pos - 1;
  if (i < t.size()) {
    ++i;
    bool exp_negative = false;
    if (t[i] == '-' || t[i] == '+') exp_negative = t[i++] == '-';
    long long e = 0;
    for (; i < t.size(); ++i) e = std::min(e * 10 + (t[i] - '0'), 1'000'000'000LL);
    exp10 += exp_negative ? -e : e;
  }
  const double magnitude = exp10 >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

bool one_of(std::string_view t, std::string_view a, std::string_view b, std::string_view c) {
  return t == a || t == b || t == c;
}

}  // namespace

bool is_null(const Scalar& s) {
  if (!s.plain) return false;
  const std::string_view t = s.text;
  return t.empty() || t == "~" || one_of(t, "null", "Null", "NULL");
}

std::optional<bool> to_bool(const Scalar& s) {
  if (!s.plain) return std::nullopt;
  if (one_of(s.text, "true", "True", "TRUE")) return true;
  if (one_of(s.text, "false", "False", "FALSE")) return false;
  return std::nullopt;
}

std::optional<Integer> to_integer(const Scalar& s) {
  if (!s.plain) return std::nullopt;
  std::string_view t = s.text;
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') return read_magnitude(t.substr(2), 16, false);
  if (t.size() > 2 && t[0] == '0' && t[1] == 'o') return read_magnitude(t.substr(2), 8, false);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  return read_magnitude(t, 10, negative);
}

std::optional<double> to_float(const Scalar& s) {
  if (!s.plain) return std::nullopt;
  std::string_view t = s.text;
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (one_of(t, ".inf", ".Inf", ".INF") || one_of(t, "+.inf", "+.Inf", "+.INF")) return inf;
  if (one_of(t, "-.inf", "-.Inf", "-.INF")) return -inf;
  if (one_of(t, ".nan", ".NaN", ".NAN")) return std::numeric_limits<double>::quiet_NaN();
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
    auto i = to_integer(s);
    if (!i || !i->fits) return std::nullopt;
    return static_cast<double>(i->magnitude);
  }
  if (!is_decimal_float(t)) return std::nullopt;
  std::string_view digits = t.front() == '+' ? t.substr(1) : t;  // from_chars takes no '+'
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return out_of_range_value(t);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string describe(const Scalar& s) {
  if (is_null(s)) return "null";
  if (auto b = to_bool(s)) return fmt::format("boolean `{}`", *b ? "true" : "false");
  if (auto i = to_integer(s)) {
    if (!i->fits) return fmt::format("integer `{}`", s.text);
    return fmt::format("integer `{}{}`", i->negative && i->magnitude != 0 ? "-" : "", i->magnitude);
  }
  if (auto f = to_float(s)) {
    std::string text;
    append_float(text, *f);
    return fmt::format("floating point `{}`", text);
  }
  return "string " + debug_quoted(s.text);
}

}  // namespace lumvale::yaml
