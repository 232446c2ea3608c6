// The import request's JSON form.
#include <nlohmann/json.hpp>

#include "core-lib/daemon/daemon_client.h"

namespace lumvale::daemon {

std::string import_file_request_body(std::string_view path, std::string_view language) {
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["path"] = std::string(path);
  request["language"] = language.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(language);
  return request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lumvale::daemon
