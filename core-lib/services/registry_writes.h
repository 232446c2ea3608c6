// Writing item rows of the registry index and their full-text rows.
//
// The full-text row of an item carries the item's rowid: `registry_fts.rowid` equals
// `registry_items.rowid` of the same note. `file_path` in `registry_fts` is UNINDEXED,
// so finding a note's full-text row by path examines the whole table (about 95 ms per
// write on a vault of 130k notes); by rowid it is one b-tree lookup. Every writer of
// `registry_items` rows that have searchable text keeps this link: it reads the old
// rowid before it replaces or deletes a row, drops the full-text row with that rowid,
// and inserts the new full-text row under the new row's rowid. The full rebuild
// refills the mirror with `rowid` copied from `registry_items`.
//
// A file written by an earlier build has full-text rows with unrelated rowids. The
// marker row 'fts_rowid_link' in `index_metadata` says the link holds; while it is
// missing, the first writer re-keys the mirror once from `registry_items`. SQLite's
// VACUUM may renumber the rowids of `registry_items` (it has no INTEGER PRIMARY KEY),
// so whatever runs a VACUUM must delete the marker afterwards.
//
// The shadow table of a running full rebuild (`registry_items_new`) gets item rows
// only: its rows become `registry_items` in the same transaction that refills the
// mirror, so a full-text row keyed on a shadow rowid would be wrong twice over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core-lib/services/registry_item.h"
#include "core-lib/utils/sqlite.h"
#include "core/error.h"

namespace lumvale::services {

class RegistryIndex;

// The progress callback of the index builds: a percentage (0 to 100) and a message.
// It may be called from several threads at once; an empty function reports nothing.
using IndexProgress = std::function<void(std::uint32_t percent, std::string_view message)>;

// The two tables an item row can be written to.
enum class RegistryTable { registry_items, registry_items_new };
std::string_view table_name(RegistryTable table);

// The `index_metadata` key whose presence says full-text rowids equal item rowids.
inline constexpr std::string_view kFtsRowidLinkKey = "fts_rowid_link";

// Binds a row's values to consecutive parameters from ?1 on; absent values bind NULL,
// booleans 0 or 1. The first failure is kept and later binds are skipped.
class RowBinder {
 public:
  explicit RowBinder(utils::Statement& statement) : statement_(statement) {}
  RowBinder& operator()(std::string_view value);
  RowBinder& operator()(std::int64_t value);
  RowBinder& operator()(const std::optional<std::string>& value);
  RowBinder& operator()(const std::optional<std::string_view>& value);
  RowBinder& operator()(const std::optional<std::int64_t>& value);
  RowBinder& operator()(const std::optional<bool>& value);
  RowBinder& operator()(const std::optional<double>& value);
  RowBinder& null();
  Result<void> result() { return std::move(result_); }

 private:
  RowBinder& keep(Result<void> done);
  utils::Statement& statement_;
  int next_ = 1;
  Result<void> result_;
};

// Prepared statements for writing many notes into one table on one connection (the
// catch-up writes thousands per run). Takes no lock and opens no transaction: the
// caller holds the connection lock and decides the transaction. Must not outlive the
// connection.
class ItemRowWriter {
 public:
  static Result<ItemRowWriter> prepare(utils::Database& db, RegistryTable table);

  // Reads the note and replaces its row (the whole row: columns the front matter no
  // longer has become NULL). Into `registry_items` it also applies the photo facts
  // and replaces the full-text row. A note that cannot be read changes nothing; an
  // error after the first statement may leave part of the write done, so callers
  // wrap a call in a transaction or savepoint.
  Result<void> write(const std::filesystem::path& note);
  // The same for a row already built.
  Result<void> write(const RegistryItem& item);

 private:
  ItemRowWriter(utils::Database& db, RegistryTable table) : db_(&db), table_(table) {}
  utils::Database* db_;
  RegistryTable table_;
  std::optional<utils::Statement> find_rowid_;
  std::optional<utils::Statement> insert_row_;
  std::optional<utils::Statement> delete_fts_;
  std::optional<utils::Statement> insert_fts_;
  std::optional<utils::Statement> photo_facts_;
};

// One note into one table with freshly prepared statements (ItemRowWriter::write);
// the caller holds the lock and chooses the transaction.
Result<void> write_item_row(utils::Database& db, const std::filesystem::path& note, RegistryTable table);
// write_item_row into `registry_items`.
Result<void> upsert_registry_row(utils::Database& db, const std::filesystem::path& note);

// Reads the note and writes its row and full-text row, and its shadow row while a
// rebuild's shadow table exists, all in one transaction: either all of them change
// or none. Then a throttled WAL checkpoint. Holds the connection lock throughout.
Result<void> insert_registry_item(RegistryIndex& index, const std::filesystem::path& note);

// Removes the note's row, its full-text row and its shadow row in one transaction. A
// path without a row is a success.
Result<void> delete_registry_item(RegistryIndex& index, const std::filesystem::path& note);

// Copies the facts of `photo_facts` onto the rows with the same photo_uuid: all rows,
// or only the row of `file_path`. The caller holds the lock.
Result<void> apply_photo_facts(utils::Database& db, std::optional<std::string_view> file_path);

// Whether a table of that name exists; a failed question is a no.
bool table_exists(utils::Database& db, std::string_view table);

// Whether the shadow table of a full rebuild exists; a failed question is a no.
bool shadow_table_exists(utils::Database& db);

// Refills `registry_fts` from `registry_items`: one full-text row per item with a
// non-empty caption, transcription or OCR text, under the item's rowid, and sets the
// link marker. Runs inside the caller's transaction (the rebuild's swap) or as its
// own statements.
Result<void> refill_registry_fts(utils::Database& db);

// Records that full-text rowids equal item rowids (the marker row).
Result<void> mark_fts_rowid_link(utils::Database& db);

// Re-keys the mirror (refill_registry_fts) unless the link marker is present. Writers
// call it inside their transaction before they rely on the link.
Result<void> ensure_fts_rowid_link(utils::Database& db);

}  // namespace lumvale::services
