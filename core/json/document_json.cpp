// Builds a positionless document from an already parsed nlohmann value.
#include <nlohmann/json.hpp>

#include "core/json/document.h"

namespace lumvale::json {

namespace {

template <class J>
void convert(const J& v, Node& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.kind = Kind::null;
      break;
    case nlohmann::json::value_t::boolean:
      out.kind = Kind::boolean;
      out.boolean = v.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.kind = Kind::number;
      out.number_kind = NumberKind::unsigned_int;
      out.u = v.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      out.kind = Kind::number;
      auto i = v.template get<std::int64_t>();
      if (i >= 0) {
        out.number_kind = NumberKind::unsigned_int;
        out.u = static_cast<std::uint64_t>(i);
      } else {
        out.number_kind = NumberKind::negative_int;
        out.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      out.kind = Kind::number;
      out.number_kind = NumberKind::floating;
      out.f = v.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      out.kind = Kind::string;
      out.text = v.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::binary:
      out.kind = Kind::array;
      for (auto byte : v.get_binary()) {
        Node item;
        item.kind = Kind::number;
        item.u = byte;
        out.items.push_back(std::move(item));
      }
      break;
    case nlohmann::json::value_t::array:
      out.kind = Kind::array;
      out.items.resize(v.size());
      for (std::size_t k = 0; k < v.size(); ++k) convert(v[k], out.items[k]);
      break;
    case nlohmann::json::value_t::object:
      out.kind = Kind::object;
      out.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        Member m;
        m.key = it.key();
        convert(it.value(), m.value);
        out.members.push_back(std::move(m));
      }
      break;
  }
}

}  // namespace

Document Document::from_value(const nlohmann::json& value) {
  Document doc;
  convert(value, doc.root_);
  return doc;
}

Document Document::from_value(const nlohmann::ordered_json& value) {
  Document doc;
  convert(value, doc.root_);
  return doc;
}

}  // namespace lumvale::json
