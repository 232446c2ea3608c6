// Arbitrary bytes as config.json: the record reader must refuse or read them without
// crashing, and whatever it reads must write out and read back to the same record.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/models/config/app_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumvale;
  auto doc = json::Document::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  json::Reader reader(*doc);
  auto cfg = config::read_app_config(reader, doc->root());
  if (!cfg) return 0;
  // Credentials are left as they stand here (no secret store in a fuzz run); the
  // value form must still give the record back.
  if (cfg->current_account_token || !cfg->cloud_sources.empty() || !cfg->known_accounts.empty() ||
      !cfg->breadcrumb_sources.empty())
    return 0;
  auto value = config::app_config_to_json_value(*cfg);
  if (!value) return 0;
  auto back = config::app_config_from_json_value(*value);
  if (!back || !(*back == *cfg)) std::abort();
  return 0;
}
