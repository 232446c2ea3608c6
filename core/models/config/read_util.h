// Small helpers shared by the configuration record codecs: assigning a read value to
// a member, the text and parsed-value entry points over a record reader, and the
// name lookup of enumerations with the reader's own unknown-variant message.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/document.h"
#include "core/json/reader.h"

namespace lumvale::config::detail {

// Stores the value of `r` in `dst`, or passes its error on.
template <class T, class U>
Result<void> assign(T& dst, Result<U> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  dst = std::move(*r);
  return {};
}

// An optional list of texts: null is unset.
inline Result<std::optional<std::vector<std::string>>> read_optional_string_list(const json::Reader& r,
                                                                                 const json::Node& n) {
  if (n.is_null()) return std::optional<std::vector<std::string>>{};
  auto list = r.read_string_list(n);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::optional<std::vector<std::string>>(std::move(*list));
}

// Reads one value of JSON text with `read(const json::Reader&, const json::Node&)`.
template <class Read>
auto read_text(std::string_view text, Read&& read)
    -> decltype(read(std::declval<const json::Reader&>(), std::declval<const json::Node&>())) {
  auto doc = json::Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  json::Reader reader(*doc);
  return read(reader, doc->root());
}

// Reads an already parsed value the same way; its errors carry no position.
template <class Read>
auto read_value(const nlohmann::json& value, Read&& read)
    -> decltype(read(std::declval<const json::Reader&>(), std::declval<const json::Node&>())) {
  json::Document doc = json::Document::from_value(value);
  json::Reader reader(doc);
  return read(reader, doc.root());
}

// The index of `text` in `names`, or "unknown variant `text`, expected ..." (no position).
Result<std::size_t> enum_index_from_name(std::string_view text, std::span<const std::string_view> names);

// A JSON value of an optional text: the text, or null. `J` is nlohmann::json or
// nlohmann::ordered_json; only the codec files that include nlohmann use it.
template <class J>
J optional_text(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace lumvale::config::detail

// The four JSON forms every record of the configuration has, given its reader
// `read_<name>` and its writer template `to_json_as<J>`: the text writer (record
// order), the value writer (sorted keys), and the readers from text and from a value.
#define LV_CONFIG_JSON_FORMS(name, Type)                                                        \
  nlohmann::ordered_json write_##name##_json(const Type& x) {                                   \
    return to_json_as<nlohmann::ordered_json>(x);                                               \
  }                                                                                             \
  nlohmann::json name##_to_json_value(const Type& x) { return to_json_as<nlohmann::json>(x); }  \
  Result<Type> name##_from_json_text(std::string_view text) {                                   \
    return detail::read_text(text, read_##name);                                                \
  }                                                                                             \
  Result<Type> name##_from_json_value(const nlohmann::json& value) {                            \
    return detail::read_value(value, read_##name);                                              \
  }
