#include "core-lib/services/registry_company_cache.h"

#include <nlohmann/json.hpp>

namespace lumvale::services {

std::optional<std::string> company_row_id(const nlohmann::ordered_json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("id");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

std::string company_cache_text(const nlohmann::ordered_json& row, std::string_view fetched_at) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["fetched_at"] = std::string(fetched_at);
  record["row"] = row;
  // Text that is not valid UTF-8 is replaced rather than thrown on: the cache is
  // best effort and must never break the caller.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lumvale::services
