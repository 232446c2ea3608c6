// A JSON document for strict record reading. Unlike a general-purpose JSON value it
// keeps what record readers need to report precisely: every member of an object in
// document order (a key given twice is kept twice, so readers can refuse it), and the
// byte offsets where each value begins and ends, so errors can say
// " at line L column C". A document made from an already parsed value has no
// positions, and its errors carry none.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumvale::json {

inline constexpr std::uint32_t kNoPos = UINT32_MAX;

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// How a number was written: a non-negative integer that fits 64 bits, a negative
// integer that fits 64 bits, or anything else (fraction, exponent, too large).
enum class NumberKind : std::uint8_t { unsigned_int, negative_int, floating };

struct Member;

struct Node {
  Kind kind = Kind::null;
  NumberKind number_kind = NumberKind::unsigned_int;
  bool boolean = false;
  std::uint64_t u = 0;  // NumberKind::unsigned_int
  std::int64_t i = 0;   // NumberKind::negative_int
  double f = 0;         // NumberKind::floating
  std::string text;     // Kind::string: the content, escapes resolved
  std::vector<Node> items;      // Kind::array
  std::vector<Member> members;  // Kind::object, in document order, repeats kept
  std::uint32_t begin = kNoPos;  // offset of the value's first byte
  std::uint32_t end = kNoPos;    // offset just past the value's last byte

  bool is_null() const { return kind == Kind::null; }
};

struct Member {
  std::string key;
  std::uint32_t key_end = kNoPos;  // offset just past the key's closing quote
  Node value;
};

class Document {
 public:
  // Parses JSON text (UTF-8). Syntax errors carry the position where reading stopped.
  // Only white space may follow the value. Nesting deeper than 128 levels is refused.
  static Result<Document> parse(std::string_view text);

  // A document of an already parsed value; its errors carry no position.
  static Document from_value(const nlohmann::json& value);
  static Document from_value(const nlohmann::ordered_json& value);

  const Node& root() const { return root_; }
  bool has_positions() const { return has_positions_; }

  // An error whose message is followed by " at line L column C" for `offset` when
  // the document has positions (L counts from 1; C is the number of bytes before
  // `offset` on its line).
  Error error_at(std::string message, std::uint32_t offset) const;

  // The line (from 1) and column of a byte offset.
  std::pair<std::size_t, std::size_t> line_column(std::uint32_t offset) const;

 private:
  Node root_;
  std::string text_;
  bool has_positions_ = false;
};

}  // namespace lumvale::json
