// Record reading over a json::Document with the system's own messages:
//   "missing field `x`", "duplicate field `x`", "invalid type: <found>, expected <what>",
//   "invalid value: <found>, expected <what>", "unknown variant `x`, expected one of `a`, `b`",
//   "invalid length N, expected struct R with K elements"
// each followed by " at line L column C" when the document came from text.
//
// Records are read from an object (keys, in any order, unknown keys skipped, a key
// given twice refused) or from an array of their values in field order (never
// written, accepted on reading).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/document.h"

namespace lumvale::json {

// What happens when a field is absent: an error, or its default value.
enum class Absent : std::uint8_t { required, defaulted };

struct FieldSpec {
  std::string_view key;
  Absent in_object = Absent::required;  // key missing from the object form
  Absent in_array = Absent::required;   // position past the end of the array form
  std::string_view alias = {};          // a second key read as the same field (never written)
};

// Convenience specs. serde-style rules: an optional field may be absent from an
// object but must be present (null allowed) in the array form unless it has a default.
constexpr FieldSpec required(std::string_view key) { return {key, Absent::required, Absent::required}; }
constexpr FieldSpec defaulted(std::string_view key) { return {key, Absent::defaulted, Absent::defaulted}; }
constexpr FieldSpec optional_field(std::string_view key) { return {key, Absent::defaulted, Absent::required}; }

class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}
  const Document& document() const { return doc_; }

  // --- errors, positioned as the reading would have stopped ---
  // After a scalar; before an array or object.
  Error invalid_type(const Node& found, std::string_view expected) const;
  Error invalid_value(const Node& found, std::string_view expected) const;
  // After the object's closing brace.
  Error missing_field(const Node& object, std::string_view key) const;
  // After the repeated key.
  Error duplicate_field(const Member& member, std::string_view key) const;
  // After the array's closing bracket. `expected` e.g. "struct Identity with 5 elements".
  Error invalid_length(const Node& array, std::size_t length, std::string_view expected) const;
  // After the string. Lists the variants: "expected `a` or `b`" / "expected one of `a`, `b`, `c`".
  Error unknown_variant(const Node& found, std::string_view variant,
                        std::span<const std::string_view> variants) const;
  Error custom(std::string message, std::uint32_t offset) const { return doc_.error_at(std::move(message), offset); }

  // --- scalars ---
  Result<bool> read_bool(const Node& n) const;
  Result<std::string> read_string(const Node& n) const;
  // null → unset.
  Result<std::optional<std::string>> read_optional_string(const Node& n) const;
  Result<std::int32_t> read_i32(const Node& n) const;
  Result<std::uint32_t> read_u32(const Node& n) const;
  Result<std::uint16_t> read_u16(const Node& n) const;
  Result<std::int64_t> read_i64(const Node& n) const;
  Result<std::uint64_t> read_u64(const Node& n) const;
  // Any number (an integer converted to the nearest double); anything else is a wrong type.
  Result<double> read_f64(const Node& n) const;
  // An array of strings ("a sequence"); null is a wrong type.
  Result<std::vector<std::string>> read_string_list(const Node& n) const;

  // An array whose elements are read by `read_element(const Node&) -> Result<T>`;
  // the first element that fails fails the list.
  template <class T, class F>
  Result<std::vector<T>> read_list(const Node& n, F&& read_element) const {
    if (n.kind != Kind::array) return std::unexpected(invalid_type(n, "a sequence"));
    std::vector<T> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      auto v = read_element(item);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }

  // A unit enumeration: its name as a string, or an object whose one key is the name
  // and whose value is null. Returns the index of the name in `names`.
  Result<std::size_t> read_enum_index(const Node& n, std::span<const std::string_view> names) const;

  // A record from an object or (when `allow_array`) an array. For each field present
  // `read_field(index, node) -> Result<void>` is called; for each absent field that
  // has a default, `default_field(index)`. `expecting` names the record for type and
  // length errors ("struct Identity"). In the array form the first `skip` elements
  // are not the record's (a tagged kind's tag).
  template <class ReadField, class DefaultField>
  Result<void> read_record(const Node& n, std::string_view expecting, std::span<const FieldSpec> fields,
                           ReadField&& read_field, DefaultField&& default_field,
                           bool allow_array = true, std::size_t skip = 0) const;

  // Splits out the key of a field for `read_record` (-1: not a field of the record).
  static int field_index(std::span<const FieldSpec> fields, std::string_view key);

  // "<expecting> with N elements" ("element" when N is 1).
  static std::string with_elements(std::string_view expecting, std::size_t n);

  // The found-part of a type or value error: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map".
  static std::string describe(const Node& n);

 private:
  Error too_many_elements(const Node& array, std::size_t index) const;
  const Document& doc_;
};

template <class ReadField, class DefaultField>
Result<void> Reader::read_record(const Node& n, std::string_view expecting, std::span<const FieldSpec> fields,
                                 ReadField&& read_field, DefaultField&& default_field, bool allow_array,
                                 std::size_t skip) const {
  if (n.kind == Kind::object) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : n.members) {
      int idx = field_index(fields, m.key);
      if (idx < 0) continue;  // unknown keys are skipped with their value
      if (seen[idx]) return std::unexpected(duplicate_field(m, fields[idx].key));
      seen[idx] = true;
      auto r = read_field(static_cast<std::size_t>(idx), m.value);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (fields[i].in_object == Absent::required) return std::unexpected(missing_field(n, fields[i].key));
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i]) default_field(i);
    return {};
  }
  if (n.kind == Kind::array && allow_array) {
    const std::size_t available = n.items.size() > skip ? n.items.size() - skip : 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < available) {
        auto r = read_field(i, n.items[skip + i]);
        if (!r) return std::unexpected(std::move(r.error()));
      } else if (fields[i].in_array == Absent::required) {
        return std::unexpected(invalid_length(n, i, with_elements(expecting, fields.size())));
      } else {
        default_field(i);
      }
    }
    if (available > fields.size()) return std::unexpected(too_many_elements(n, skip + fields.size()));
    return {};
  }
  return std::unexpected(invalid_type(n, expecting));
}

}  // namespace lumvale::json
