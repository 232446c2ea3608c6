// The full rebuild of the registry index through the shadow table `registry_items_new`.
//
// The rows are built into the shadow table while `registry_items` stays readable.
// Then ONE transaction drops the old table, renames the shadow table into its place,
// applies the photo facts, recreates every index the old table had (the statements
// SQLite stored for them when the schema made them, so the rebuilt table has the
// schema's full set, not a list kept here), refills the full-text mirror under the
// new rowids and writes the index metadata. A reader on another connection sees the
// old index or the new one, never a missing table or an empty search.
//
// Blocking: holds the handle's connection lock from start to end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core-lib/services/registry_item.h"
#include "core-lib/services/registry_writes.h"
#include "core/error.h"

namespace lumvale::services {

class RegistryIndex;

// The passes of other modules that run inside a rebuild, on the locked connection.
// Either may be empty: then it is not run.
struct RebuildPasses {
  // Writes the time-log rows into registry_items_new (its own transaction) from the
  // parsed time-logs folder, reporting progress between 70 and 93; returns the rows
  // written. Its error stops the rebuild before the swap.
  std::function<Result<std::uint64_t>(utils::Database&, const std::filesystem::path& parsed_time_logs,
                                      const IndexProgress&)>
      time_logs;
  // The entity and period-close passes after the swap, from the registry folder;
  // returns the number of entity notes counted. They handle their own failures.
  std::function<std::uint64_t(utils::Database&, const std::filesystem::path& registry_folder)> entities;
};

// The text of the rebuild's bulk statement: a plain INSERT of 58 columns into
// registry_items_new, so a second row for one file_path fails.
std::string_view shadow_insert_sql();

// Binds the 58 values of one item to the prepared bulk statement and runs it once.
Result<void> insert_shadow_item(utils::Statement& bulk, const RegistryItem& item);

// The rebuild proper. Returns the number of rows written (notes plus time-log rows).
// An SQLite error before the swap leaves registry_items, registry_fts and
// index_metadata as they were (the shadow table stays until the next rebuild); the
// swap either happens whole or not at all.
Result<std::uint64_t> full_rebuild(RegistryIndex& index, const IndexProgress& progress,
                                   const RebuildPasses& passes = {});

// The entry the daemon calls: at most one rebuild per handle (the full-build flag,
// set by compare-and-swap); a second caller waits for the lock and returns the row
// count of the rebuilt table. Clears the needs-full-rebuild flag on success.
Result<std::uint64_t> run_full_rebuild(RegistryIndex& index, const IndexProgress& progress,
                                       const RebuildPasses& passes = {});

}  // namespace lumvale::services
