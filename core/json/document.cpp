#include "core/json/document.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace lumvale::json {

namespace {

constexpr int kMaxDepth = 128;

// A recursive-descent parser that records offsets. Messages follow the usual
// wording of JSON readers ("expected `:`", "EOF while parsing an object", ...).
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // On failure, `error_` holds the message and `error_pos_` the offset.
  bool parse_document(Node& out) {
    skip_ws();
    if (!parse_value(out, 0)) return false;
    skip_ws();
    if (pos_ != s_.size()) return fail("trailing characters", pos_ + 1);
    return true;
  }

  std::string error_;
  std::size_t error_pos_ = 0;

 private:
  bool fail(std::string message, std::size_t pos) {
    error_ = std::move(message);
    error_pos_ = std::min(pos, s_.size());
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        ++pos_;
      else
        break;
    }
  }

  bool parse_value(Node& out, int depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value", pos_);
    out.begin = static_cast<std::uint32_t>(pos_);
    char c = s_[pos_];
    bool ok = false;
    switch (c) {
      case '{':
        ok = parse_object(out, depth);
        break;
      case '[':
        ok = parse_array(out, depth);
        break;
      case '"':
        out.kind = Kind::string;
        ok = parse_string(out.text);
        break;
      case 't':
        out.kind = Kind::boolean;
        out.boolean = true;
        ok = parse_ident("true");
        break;
      case 'f':
        out.kind = Kind::boolean;
        out.boolean = false;
        ok = parse_ident("false");
        break;
      case 'n':
        out.kind = Kind::null;
        ok = parse_ident("null");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = parse_number(out);
        } else {
          return fail("expected value", pos_ + 1);
        }
    }
    if (ok) out.end = static_cast<std::uint32_t>(pos_);
    return ok;
  }

  bool parse_ident(std::string_view word) {
    for (char expected : word) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a value", pos_);
      if (s_[pos_] != expected) return fail("expected ident", pos_ + 1);
      ++pos_;
    }
    return true;
  }

  bool parse_number(Node& out) {
    out.kind = Kind::number;
    const std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= s_.size()) return fail("EOF while parsing a value", pos_);
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail("invalid number", pos_ + 1);
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail("invalid number", pos_ + 1);
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a value", pos_);
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail("invalid number", pos_ + 1);
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a value", pos_);
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail("invalid number", pos_ + 1);
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    std::string_view lexeme = s_.substr(start, pos_ - start);
    if (!is_float) {
      std::string_view digits = negative ? lexeme.substr(1) : lexeme;
      std::uint64_t magnitude = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (!negative) {
          out.number_kind = NumberKind::unsigned_int;
          out.u = magnitude;
          return true;
        }
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          out.number_kind = NumberKind::negative_int;
          out.i = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                          : -static_cast<std::int64_t>(magnitude);
          if (magnitude == 0) {  // "-0" is an integer zero
            out.number_kind = NumberKind::unsigned_int;
            out.u = 0;
          }
          return true;
        }
      }
      // Too large for 64 bits: read as a floating-point number, like other readers do.
    }
    std::string copy(lexeme);
    char* endp = nullptr;
    double d = std::strtod(copy.c_str(), &endp);
    if (!std::isfinite(d)) return fail("number out of range", pos_);
    out.number_kind = NumberKind::floating;
    out.f = d;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", pos_);
      int v = hex_value(s_[pos_]);
      if (v < 0) return fail("invalid escape", pos_ + 1);
      out = out * 16 + static_cast<std::uint32_t>(v);
      ++pos_;
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of a valid UTF-8 sequence starting at pos_, or 0.
  std::size_t utf8_sequence_length() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[pos_ + k]); };
    const std::size_t left = s_.size() - pos_;
    unsigned char c = b(0);
    auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;
      if (c == 0xED && b(1) > 0x9F) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) > 0x8F) return 0;
      return 4;
    }
    return 0;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy a run of plain bytes at once.
      std::size_t run = pos_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", pos_);
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
      if (c >= 0x80) {
        std::size_t len = utf8_sequence_length();
        if (len == 0) return fail("invalid unicode code point", pos_ + 1);
        out.append(s_.data() + pos_, len);
        pos_ += len;
        continue;
      }
      // Escape.
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string", pos_);
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return fail("unexpected end of hex escape", pos_);
            pos_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape", pos_);
      }
    }
  }

  bool parse_array(Node& out, int depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded", pos_ + 1);
    out.kind = Kind::array;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list", pos_);
      out.items.emplace_back();
      if (!parse_value(out.items.back(), depth + 1)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list", pos_);
      char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail("expected `,` or `]`", pos_ + 1);
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') return fail("trailing comma", pos_ + 1);
    }
  }

  bool parse_object(Node& out, int depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded", pos_ + 1);
    out.kind = Kind::object;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", pos_);
      if (s_[pos_] != '"') return fail("key must be a string", pos_ + 1);
      // Parsed in place: a member holds a whole subtree, so moving it is not free.
      Member& member = out.members.emplace_back();
      if (!parse_string(member.key)) return false;
      member.key_end = static_cast<std::uint32_t>(pos_);
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", pos_);
      if (s_[pos_] != ':') return fail("expected `:`", pos_ + 1);
      ++pos_;
      skip_ws();
      if (!parse_value(member.value, depth + 1)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object", pos_);
      char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail("expected `,` or `}`", pos_ + 1);
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return fail("trailing comma", pos_ + 1);
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Document> Document::parse(std::string_view text) {
  Document doc;
  doc.text_.assign(text);
  doc.has_positions_ = true;
  if (text.size() >= kNoPos) return std::unexpected(Error("JSON text too large"));
  Parser parser(doc.text_);
  if (!parser.parse_document(doc.root_))
    return std::unexpected(doc.error_at(std::move(parser.error_), static_cast<std::uint32_t>(parser.error_pos_)));
  return doc;
}

std::pair<std::size_t, std::size_t> Document::line_column(std::uint32_t offset) const {
  std::size_t upto = std::min<std::size_t>(offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < upto; ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return {line, upto - line_start};
}

Error Document::error_at(std::string message, std::uint32_t offset) const {
  if (!has_positions_ || offset == kNoPos) return Error(std::move(message));
  auto [line, column] = line_column(offset);
  return Error(fmt::format("{} at line {} column {}", message, line, column));
}

}  // namespace lumvale::json
