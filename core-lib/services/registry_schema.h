// The registry index's tables, indexes and full-text mirror, created and upgraded in
// place every time the index is opened. The layout is read by plain SQL from other
// processes too (the tool server, the app), so every name, type and key is fixed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::services {

class RegistryIndex;

// Compared as text: "020" or "20 " is another version.
inline constexpr std::string_view kRegistrySchemaVersion = "20";

// "CREATE TABLE IF NOT EXISTS <table> (...)" with the 60 columns of `registry_items`
// in their fresh order; the full rebuild creates its shadow table from the same text.
std::string registry_items_table_sql(std::string_view table);

// "CREATE VIRTUAL TABLE IF NOT EXISTS <table> USING fts5(...)": the full-text table,
// which the full rebuild also fills in a shadow of its own.
std::string registry_fts_table_sql(std::string_view table);

// Creates the missing tables, columns and indexes, repairs rows older versions left
// wrong, and checks the stored schema version, setting the index's needs-full-rebuild
// flag when it is missing or differs. Holds the connection lock throughout. Returns
// the first error that stops it, with its SQLite code; the caller decides whether
// that means a damaged file or a passing condition (a busy lock).
Result<void> ensure_schema(RegistryIndex& index);

// The stable identifier of a photo without a photo-library one: the first 32 hex
// digits of SHA-256 of the trimmed source path, upper-case, grouped 8-4-4-4-12. None
// unless `item_type` is "photo" and the trimmed path is not empty.
std::optional<std::string> derived_photo_uuid(std::string_view item_type,
                                              const std::optional<std::string>& source_file);

}  // namespace lumvale::services
