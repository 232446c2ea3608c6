// The order of the tools the `tool` command lists.
#include <nlohmann/json.hpp>

#include "core-lib/daemon/daemon_helpers.h"

namespace lumvale::daemon {

namespace {

std::string_view tool_name(const nlohmann::json& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("name");
  if (it == entry.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

bool tool_name_precedes(const nlohmann::json& first, const nlohmann::json& second) {
  // std::string_view compares chars through char_traits<char>, which orders bytes as
  // unsigned values: exactly the byte order wanted here.
  return tool_name(first) < tool_name(second);
}

}  // namespace lumvale::daemon
