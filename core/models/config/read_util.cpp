#include "core/models/config/read_util.h"

namespace lumvale::config::detail {

Result<std::size_t> enum_index_from_name(std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  // A document without positions gives the reader's message with no " at line" part.
  static const json::Document kNoText{};
  json::Reader reader(kNoText);
  json::Node found;
  found.kind = json::Kind::string;
  found.text = std::string(text);
  return std::unexpected(reader.unknown_variant(found, text, names));
}

}  // namespace lumvale::config::detail
