// The written forms of the photo helpers' answers.
#include <nlohmann/json.hpp>

#include "core-lib/cli/photo_commands.h"

namespace lumvale::cli {

namespace {

Result<std::string> dump(const nlohmann::ordered_json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<std::string> photo_access_view_json(const PhotoAccessView& view) {
  nlohmann::ordered_json j;
  j["status"] = view.status;
  j["granted"] = view.granted;
  j["photo_count"] = view.photo_count ? nlohmann::ordered_json(*view.photo_count) : nlohmann::ordered_json();
  j["error"] = view.error ? nlohmann::ordered_json(*view.error) : nlohmann::ordered_json();
  return dump(j);
}

Result<std::string> cloud_ids_json(const std::map<std::string, std::string>& cloud_ids) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [local_id, cloud_id] : cloud_ids) j[local_id] = cloud_id;
  return dump(j);
}

}  // namespace lumvale::cli
