// Period-close rows of the registry index: the bookkeeping edition keeps each period's
// close as notes (a run note `run.md` whose front-matter `kind` is "period_close_run",
// and one material note per line item, keyed by its `line_key`), and the index mirrors
// them into `period_close_runs` and `period_close_materials` so the app can list them
// by SQL. The notes stay the truth: rows are rewritten from them note by note, and the
// full rebuild empties both tables and reads every period-close note again.
//
// Rows are keyed by (books, period) and (books, line_key), not by path: a second note
// with the same key replaces the first one's row. A note that loses its key leaves its
// old row until it is removed or the next full rebuild.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core-lib/utils/sqlite.h"
#include "core/error.h"

namespace lumvale::services {

class RegistryIndex;

// Writes the row of one period-close note on a connection whose lock the caller holds.
// Errors: the file cannot be read ("read period-close file <path>"), it has no
// front-matter block ("No frontmatter found in markdown"), the block is not YAML
// ("parse frontmatter <path>"), or the statement fails. A run without a period and a
// material without a non-empty text `line_key` succeed without writing.
Result<void> index_period_close_file(utils::Database& db, const std::filesystem::path& file);

// index_period_close_file under the index's connection lock.
Result<void> reindex_period_close_file(RegistryIndex& index, const std::filesystem::path& file);

// Removes the run and material rows whose file_path is this file's; a file without
// rows is a success. Holds the connection lock.
Result<void> delete_period_close_file(RegistryIndex& index, const std::filesystem::path& file);

// The period-close pass of the full rebuild: empties both tables, then indexes every
// "run.md" and every note of "items" in each period folder of "Notes/bookkeeping"
// beside the registry folder. Never fails: unreadable folders and notes are skipped,
// and the count of notes indexed is logged. The caller holds the connection lock.
void index_period_close_notes(utils::Database& db, const std::filesystem::path& registry_folder);

// --- helpers, exposed for their tests ---

// The set of books a path belongs to: the component after the last "bookkeeping",
// unless it is missing or a period key ("2025", "2025-03", "2025-Q1"); then "", the
// implicit set of books.
std::string books_from_path(const std::filesystem::path& path);

// An amount as people write it ("€ 1.234,56", "1,234.56", "-45,00 kr"), or none.
std::optional<double> parse_amount_text(std::string_view text);

}  // namespace lumvale::services
