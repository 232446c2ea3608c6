// The `entities` table of the registry index: one row per entity note (people,
// places, groups, devices, sources, events, eras, narratives and question cards), keyed
// by the note's path, so views and tools can list entities without reading the notes.
//
// The single-note writers (upsert, delete) serve the watchers and the vault sync; the
// prune runs once at start-up; index_entity_notes is the full rebuild's entity pass.
// All of them share one front-matter-to-row mapping and one INSERT OR REPLACE, so a
// row looks the same whichever path wrote it (two values differ, noted below).
//
// Blocking: file and database work on the caller's thread. The RegistryIndex
// operations take the connection lock only for their statements (the prune holds it
// throughout); index_entity_notes runs on a connection its caller has locked.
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

// One row of `entities` as the writers store it (`related_places` is never written
// and `indexed_at` is SQLite's datetime('now') at the write).
struct EntityRow {
  std::string file_path;  // the path as text, invalid UTF-8 replaced by U+FFFD
  std::string entity_type;
  std::string name;
  std::string slug;  // never empty
  std::optional<std::string> date_start;
  std::optional<std::string> date_end;
  std::optional<std::string> confidence;
  std::optional<std::string> related_people;  // groups only
  std::int64_t asset_count = 0;
  std::optional<std::int64_t> file_mtime;  // whole seconds since 1970; none before 1970
  std::optional<std::string> status;       // questions only
  bool is_me = false;                      // persons only
  std::optional<std::string> best_photo_uuid;
  std::optional<std::string> identity_id;

  bool operator==(const EntityRow&) const = default;
};

// What a note without a string `entity_type` is stored as: the single-note path says
// "unknown", the rebuild pass stores the empty text.
enum class MissingEntityType { unknown, empty };

// The row fields a front-matter block gives (file_path, file_mtime and identity_id are
// left for the caller). Keys are looked up in the top-level mapping only; a value of
// the wrong YAML kind counts as absent; a block that is not a mapping has no keys.
// None when there is no non-empty string `slug`. The error is the YAML reader's (a
// syntax error, or a top-level key given twice).
Result<std::optional<EntityRow>> entity_row_from_frontmatter(std::string_view frontmatter,
                                                             MissingEntityType missing_type);

// The identity folder a note lies in: the first component of its path relative to
// `registry_folder` (compared component by component, without resolving links). None
// when the note is not below the folder, is the folder itself, or that component
// begins with '.'.
std::optional<std::string> entity_identity_id(const std::filesystem::path& registry_folder,
                                              const std::filesystem::path& note);

// The file's modification time in whole seconds since 1970; none when it cannot be
// read or lies before 1970.
std::optional<std::int64_t> entity_file_mtime(const std::filesystem::path& file);

// The INSERT OR REPLACE of one row on `db`. A row of another path with the same
// identity and slug is replaced (the unique index on identity_id, slug).
Result<void> write_entity_row(utils::Database& db, const EntityRow& row);

// Reads the note and writes its row; a note without a usable slug succeeds and writes
// nothing. Errors: "Failed to read entity file: <path>" (unreadable or not UTF-8), the
// front-matter split's "No frontmatter found in markdown" unchanged, "Failed to parse
// YAML frontmatter in <path>", or the SQLite error. The file work happens before the
// connection lock is taken.
Result<void> upsert_entity_row(RegistryIndex& index, const std::filesystem::path& note);

// Removes the row of `note`; a path without a row is not an error.
Result<void> delete_entity_row(RegistryIndex& index, const std::filesystem::path& note);

// Deletes the rows of question cards whose file is gone while its folder is still
// there (a row whose whole folder is missing stays: the vault may be unmounted), and
// returns how many. When the registry folder cannot be listed it logs a warning and
// returns 0 without touching the table. Holds the connection lock throughout; the
// first failing DELETE is the error, earlier deletions stay.
Result<std::uint64_t> prune_orphaned_question_entities(RegistryIndex& index);

// The rebuild's entity pass (RebuildPasses::entities): walks the identity folders of
// `registry_folder` (not those beginning with '.' nor "_unmapped") and their kind
// folders, writing one row per note with a slug, `identity_id` being the identity
// folder's name. Returns the number of notes whose INSERT was attempted. Never fails:
// unreadable folders and notes are skipped and a failing statement is dropped. Does
// not delete rows of notes that are gone. The caller holds the connection lock.
std::uint64_t index_entity_notes(utils::Database& db, const std::filesystem::path& registry_folder);

}  // namespace lumvale::services
