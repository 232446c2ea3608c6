// Time-entry and breadcrumb rows of the registry index: the rows that come from the
// `data.json` files of the parsed time-logs folder (one folder per time log or
// breadcrumb source) rather than from notes. Each element of a file's "entries"
// becomes one `registry_items` row whose `file_path` is the file's path text followed
// by "#entry-" and the element's position from 0.
//
// These rows never have searchable text, so they have no full-text rows; the
// single-file re-index still drops any full-text row under the rowids it removes (by
// rowid, never by a search on the path), so a stray row can never attach itself to a
// later item that reuses the rowid.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/services/registry_lookups.h"
#include "core-lib/services/registry_writes.h"
#include "core-lib/utils/sqlite.h"
#include "core/error.h"

namespace lumvale::services {

class RegistryIndex;

// One entry as the full rebuild carries it from parsing to inserting.
struct TimeLogRow {
  std::optional<std::int64_t> captured_at;
  std::string file_path;
  std::string time_client;
  std::string time_project;
  std::string time_category;
  std::string time_text;
  std::string time_log_name;
  std::string item_type;  // "time_entry" or "breadcrumb"
  double time_hours = 0.0;
  bool operator==(const TimeLogRow&) const = default;
};

// --- the data file as read (registry_time_entries_json.cpp) ---

struct TimeLogEntryFields {
  std::optional<std::int64_t> ts;  // an integer that fits a signed 64-bit value, else none
  std::string client, project, category, source, source_detail, text;  // non-text: ""
  double hours = 0.0;                                                  // non-number: 0.0
};
struct TimeLogFile {
  std::optional<std::string> item_type;     // "/metadata/itemType" when it is text
  std::vector<TimeLogEntryFields> entries;  // "entries" not an array: none
};
// Parses a data file's text; only a text that is not JSON fails.
Result<TimeLogFile> parse_time_log_json(std::string_view text);

// --- operations ---

// One data file's rows, in entry order; a file that cannot be read or parsed gives
// none. The type is "breadcrumb" only when the file says exactly that.
std::vector<TimeLogRow> read_time_log_rows(const std::filesystem::path& data_file);

// The rebuild's time-log pass (RebuildPasses::time_logs): every data file below
// `parsed_time_logs`, parsed in parallel, inserted into `registry_items_new` through
// one statement in one transaction; progress from 70 to 93. Returns the rows inserted;
// a row that fails is logged and skipped. The caller holds the connection lock.
Result<std::uint64_t> index_time_log_files(utils::Database& db, const std::filesystem::path& parsed_time_logs,
                                           const IndexProgress& progress);

// Replaces the rows of one data file in `registry_items`: the old rows (found by the
// path text followed by "#entry-", matched as a literal prefix, ASCII case ignored)
// and the new ones in one transaction, so a reader sees the old rows or the new,
// never the file half written, and tens of thousands of entries cost one commit.
// The type is the file's "/metadata/itemType" text as written ("time_entry" when it
// has none). A file that cannot be read or parsed fails before anything is deleted.
// Returns the rows inserted. Holds the connection lock throughout.
Result<std::uint64_t> reindex_time_log_entries(RegistryIndex& index, const std::filesystem::path& data_file);

// The time entries (or breadcrumbs) captured between the local midnight that starts
// `first_day` and the one that ends `last_day` ("%Y-%m-%d"; absent or unparsable: no
// bound), newest first, undated last. Unreadable rows are left out with a warning.
Result<std::vector<TimelineItem>> query_time_entry_items(RegistryIndex& index,
                                                         const std::optional<std::string>& first_day,
                                                         const std::optional<std::string>& last_day);
Result<std::vector<TimelineItem>> query_breadcrumb_items(RegistryIndex& index,
                                                         const std::optional<std::string>& first_day,
                                                         const std::optional<std::string>& last_day);

}  // namespace lumvale::services
