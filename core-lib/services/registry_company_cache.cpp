#include "core-lib/services/registry_company_cache.h"

#include <system_error>

#include "core-lib/utils/atomic_write.h"
#include "core/log.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"

namespace lumvale::services {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_company_cache");
  return l;
}

}  // namespace

std::string company_cache_file_name(std::string_view id) {
  std::string name(id);
  for (char& c : name)
    if (c == ':' || c == '/' || c == '\\') c = '_';
  return name + ".json";
}

void cache_company_row(const std::filesystem::path& cache_folder, const nlohmann::ordered_json& row) {
  const std::optional<std::string> id = company_row_id(row);
  if (!id) return;
  const std::filesystem::path rows = cache_folder / "rows";
  std::error_code ec;
  std::filesystem::create_directories(rows, ec);
  if (ec) {
    LV_WARN(logger(), "zoz_companies: could not create the cache folder {}", text::path_text(rows));
    return;
  }
  const std::string content = company_cache_text(row, text::now_rfc3339());
  (void)utils::atomic_write(rows / company_cache_file_name(*id), content);
}

}  // namespace lumvale::services
