#include "core/json/reader.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "core/yaml/scalar.h"

namespace lumvale::json {

namespace {

// Escapes a string the way debug output shows it: quotes, backslashes and control
// characters escaped, everything else as it is.
std::string float_text(double f) {
  std::string s = fmt::format("{}", f);
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "23" reads better as "23.0"
  return s;
}

// Where reading stopped for a value of the wrong kind: past a scalar, before a compound.
std::uint32_t type_error_offset(const Node& n) {
  return (n.kind == Kind::array || n.kind == Kind::object) ? n.begin : n.end;
}

}  // namespace

std::string Reader::describe(const Node& n) {
  switch (n.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Kind::number:
      switch (n.number_kind) {
        case NumberKind::unsigned_int: return fmt::format("integer `{}`", n.u);
        case NumberKind::negative_int: return fmt::format("integer `{}`", n.i);
        case NumberKind::floating: return fmt::format("floating point `{}`", float_text(n.f));
      }
      break;
    case Kind::string: return "string " + yaml::debug_quoted(n.text);
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

std::string Reader::with_elements(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} {}", expecting, n, n == 1 ? "element" : "elements");
}

int Reader::field_index(std::span<const FieldSpec> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) return static_cast<int>(i);
  return -1;
}

Error Reader::invalid_type(const Node& found, std::string_view expected) const {
  return doc_.error_at(fmt::format("invalid type: {}, expected {}", describe(found), expected),
                       type_error_offset(found));
}

Error Reader::invalid_value(const Node& found, std::string_view expected) const {
  return doc_.error_at(fmt::format("invalid value: {}, expected {}", describe(found), expected), found.end);
}

Error Reader::missing_field(const Node& object, std::string_view key) const {
  return doc_.error_at(fmt::format("missing field `{}`", key), object.end);
}

Error Reader::duplicate_field(const Member& member, std::string_view key) const {
  return doc_.error_at(fmt::format("duplicate field `{}`", key), member.key_end);
}

Error Reader::invalid_length(const Node& array, std::size_t length, std::string_view expected) const {
  return doc_.error_at(fmt::format("invalid length {}, expected {}", length, expected), array.end);
}

Error Reader::too_many_elements(const Node& array, std::size_t index) const {
  if (doc_.has_positions()) return doc_.error_at("trailing characters", array.items[index].begin);
  return Error(fmt::format("invalid length {}, expected fewer elements in array", array.items.size()));
}

Error Reader::unknown_variant(const Node& found, std::string_view variant,
                              std::span<const std::string_view> variants) const {
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
  } else if (variants.size() == 1) {
    expected = fmt::format("expected `{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return doc_.error_at(fmt::format("unknown variant `{}`, {}", variant, expected), found.end);
}

Result<bool> Reader::read_bool(const Node& n) const {
  if (n.kind != Kind::boolean) return std::unexpected(invalid_type(n, "a boolean"));
  return n.boolean;
}

Result<std::string> Reader::read_string(const Node& n) const {
  if (n.kind != Kind::string) return std::unexpected(invalid_type(n, "a string"));
  return n.text;
}

Result<std::optional<std::string>> Reader::read_optional_string(const Node& n) const {
  if (n.kind == Kind::null) return std::optional<std::string>{};
  if (n.kind != Kind::string) return std::unexpected(invalid_type(n, "a string"));
  return std::optional<std::string>{n.text};
}

namespace {

// Reads an integer of type T the way typed readers do: a fraction or any non-number
// is a wrong type; an integer outside T's range is a wrong value.
template <class T>
Result<T> read_integer(const Reader& r, const Node& n, std::string_view name) {
  if (n.kind != Kind::number || n.number_kind == NumberKind::floating)
    return std::unexpected(r.invalid_type(n, name));
  if (n.number_kind == NumberKind::unsigned_int) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(r.invalid_value(n, name));
    return static_cast<T>(n.u);
  }
  if constexpr (std::is_unsigned_v<T>) {
    return std::unexpected(r.invalid_value(n, name));
  } else {
    if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
      return std::unexpected(r.invalid_value(n, name));
    return static_cast<T>(n.i);
  }
}

}  // namespace

Result<std::int32_t> Reader::read_i32(const Node& n) const { return read_integer<std::int32_t>(*this, n, "i32"); }
Result<std::uint32_t> Reader::read_u32(const Node& n) const { return read_integer<std::uint32_t>(*this, n, "u32"); }
Result<std::uint16_t> Reader::read_u16(const Node& n) const { return read_integer<std::uint16_t>(*this, n, "u16"); }
Result<std::int64_t> Reader::read_i64(const Node& n) const { return read_integer<std::int64_t>(*this, n, "i64"); }
Result<std::uint64_t> Reader::read_u64(const Node& n) const { return read_integer<std::uint64_t>(*this, n, "u64"); }

Result<double> Reader::read_f64(const Node& n) const {
  if (n.kind != Kind::number) return std::unexpected(invalid_type(n, "f64"));
  switch (n.number_kind) {
    case NumberKind::unsigned_int:
      return static_cast<double>(n.u);
    case NumberKind::negative_int:
      return static_cast<double>(n.i);
    case NumberKind::floating:
      return n.f;
  }
  return n.f;
}

Result<std::vector<std::string>> Reader::read_string_list(const Node& n) const {
  return read_list<std::string>(n, [this](const Node& item) { return read_string(item); });
}

Result<std::size_t> Reader::read_enum_index(const Node& n, std::span<const std::string_view> names) const {
  auto lookup = [&](const Node& at, const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(unknown_variant(at, name, names));
  };
  if (n.kind == Kind::string) return lookup(n, n.text);
  if (n.kind == Kind::object) {
    // The one-key form {"name": null} of a unit variant.
    if (n.members.size() != 1) {
      if (n.members.empty()) return std::unexpected(custom("expected value", n.end));
      return std::unexpected(custom("expected `}`", n.members[1].key_end));
    }
    const Member& m = n.members.front();
    Node key_node;
    key_node.kind = Kind::string;
    key_node.text = m.key;
    key_node.end = m.key_end;
    auto idx = lookup(key_node, m.key);
    if (!idx) return idx;
    if (m.value.kind != Kind::null) return std::unexpected(invalid_type(m.value, "unit variant"));
    return idx;
  }
  return std::unexpected(invalid_type(n, "string or map"));
}

}  // namespace lumvale::json
