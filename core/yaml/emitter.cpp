#include "core/yaml/emitter.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/yaml/characters.h"

namespace lumvale::yaml {

namespace {

struct TextScan {
  bool valid = true;
  bool needs_escape = false;  // characters only a double-quoted scalar can carry
  bool has_break = false;
  bool has_tab = false;
};

using detail::decode_utf8;
using detail::is_printable;

TextScan scan(std::string_view s) {
  TextScan out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    if (b == '\n') {
      out.has_break = true;
      ++i;
      continue;
    }
    if (b == '\t') {
      out.has_tab = true;
      ++i;
      continue;
    }
    char32_t c = 0;
    std::size_t n = decode_utf8(s, i, c);
    if (n == 0) return TextScan{.valid = false};
    if (!is_printable(c)) out.needs_escape = true;
    i += n;
  }
  return out;
}

bool is_one_of(std::string_view t, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (t == w) return true;
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a plain scalar could read as a number under YAML 1.1 or 1.2: integers in
// any base, sexagesimal "1:20", underscores, floats with or without digits around the
// point, exponents, infinities and not-a-number. Errs on the side of quoting.
bool looks_numeric(std::string_view t) {
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t.empty()) return false;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) return true;
  if (is_one_of(t, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})) return true;
  std::size_t i = 0, digits = 0;
  for (; i < t.size() && (is_digit(t[i]) || t[i] == '_' || t[i] == '.' || t[i] == ':'); ++i)
    if (is_digit(t[i])) ++digits;
  if (digits == 0) return false;
  if (i == t.size()) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  ++i;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  const std::size_t exp_start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  return i == t.size() && i > exp_start;
}

// Whether a one-line text without tabs or escapes reads back as itself when plain.
bool plain_is_safe(std::string_view t) {
  if (t.empty()) return false;
  static constexpr std::string_view kIndicators = " -?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(t.front()) != std::string_view::npos) return false;
  if (t.back() == ' ' || t.back() == ':') return false;
  if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos) return false;
  if (is_one_of(t, {"~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
                    "FALSE", "y",    "Y",    "yes",  "Yes",  "YES",  "n",    "N",     "no",
                    "No",    "NO",   "on",   "On",   "ON",   "off",  "Off",  "OFF"}))
    return false;
  return !looks_numeric(t);
}

void append_single_quoted(std::string& out, std::string_view t) {
  out += '\'';
  for (char c : t) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void append_double_quoted(std::string& out, std::string_view t) {
  out += '"';
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(t, i, c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x00:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (is_printable(c))
          out.append(t.substr(i, n));
        else if (c <= 0xFF)
          fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned>(c));
        else
          fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned>(c));
    }
    i += n;
  }
  out += '"';
}

// A literal block scalar: chomping keeps exactly the trailing line breaks, and an
// indentation indicator is given when the first line with content starts with a blank
// (else the reader would take that blank for indentation).
void append_literal(std::string& out, std::string_view t, int indent) {
  std::size_t body_end = t.size();
  while (body_end > 0 && t[body_end - 1] == '\n') --body_end;
  const std::size_t trailing = t.size() - body_end;
  const std::string_view body = t.substr(0, body_end);

  out += " |";
  const std::size_t first = body.find_first_not_of('\n');
  if (first != std::string_view::npos && (body[first] == ' ' || body[first] == '\t')) out += '2';
  if (body.empty() || trailing > 1)
    out += '+';
  else if (trailing == 0)
    out += '-';
  out += '\n';

  if (!body.empty()) {
    for (std::size_t pos = 0;;) {
      const std::size_t nl = body.find('\n', pos);
      const std::string_view line = body.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      if (!line.empty()) {
        out.append(static_cast<std::size_t>(indent + 2), ' ');
        out += line;
      }
      out += '\n';
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  // The line break closing the last line is the first trailing one; the rest follow
  // as empty lines (all of them when there is no content at all).
  const std::size_t empty_lines = body.empty() ? trailing : (trailing > 1 ? trailing - 1 : 0);
  out.append(empty_lines, '\n');
}

enum class TextStyle : std::uint8_t { plain, single_quoted, literal, double_quoted };

TextStyle style_of(std::string_view text, const TextScan& s) {
  if (s.needs_escape) return TextStyle::double_quoted;
  if (s.has_break) return TextStyle::literal;
  if (s.has_tab || !plain_is_safe(text)) return TextStyle::single_quoted;
  return TextStyle::plain;
}

}  // namespace

Result<void> append_text(std::string& out, std::string_view text, int indent) {
  const TextScan s = scan(text);
  if (!s.valid) return fail("text is not valid UTF-8");
  switch (style_of(text, s)) {
    case TextStyle::plain:
      out += ' ';
      out += text;
      break;
    case TextStyle::single_quoted:
      out += ' ';
      append_single_quoted(out, text);
      break;
    case TextStyle::double_quoted:
      out += ' ';
      append_double_quoted(out, text);
      break;
    case TextStyle::literal:
      append_literal(out, text, indent);
      return {};  // its lines end with their own line breaks
  }
  out += '\n';
  return {};
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += ".nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-.inf" : ".inf";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 32 bytes hold any shortest double
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_integer(std::string& out, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

}  // namespace lumvale::yaml
