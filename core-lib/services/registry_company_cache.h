// The local copy of the company register's rows: one file per company, named after
// its id, in the folder "rows" of the register service's cache folder. Every row of a
// query's result is written here as it arrives, so the register's answers remain at
// hand without the network; a later row for the same company replaces the file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumvale::services {

// Writes {"fetched_at": <now, RFC 3339 UTC with "+00:00">, "row": <row as received>}
// compactly to rows/<id>.json, creating the folders. A row whose "id" is missing, not
// text or empty writes nothing; a folder that cannot be made is logged; a failed write
// is dropped. Never fails: caching must not change what the caller answers.
void cache_company_row(const std::filesystem::path& cache_folder, const nlohmann::ordered_json& row);

// The file name of a row: the id with every ':', '/' and '\' turned into '_', then
// ".json" ("gb:SC987654" gives "gb_SC987654.json").
std::string company_cache_file_name(std::string_view id);

// --- the file's JSON (registry_company_cache_json.cpp) ---

// The row's "id" when it is a non-empty text.
std::optional<std::string> company_row_id(const nlohmann::ordered_json& row);
// The cache file's text for a row fetched at `fetched_at`.
std::string company_cache_text(const nlohmann::ordered_json& row, std::string_view fetched_at);

}  // namespace lumvale::services
