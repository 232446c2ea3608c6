#include "core-lib/services/registry_index.h"

#include <sqlite3.h>

#include <string>
#include <system_error>
#include <utility>

#include "core-lib/services/registry_schema.h"
#include "core-lib/utils/paths.h"
#include "core/log.h"

namespace lumvale::services {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_index");
  return l;
}

// read-write, create, URI file names, no SQLite-internal mutex: the handle's own lock
// serialises every use of the connection.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// A path in its debug form: in double quotes, backslashes and quotes escaped.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

void remove_legacy_index(const fs::path& database_path) {
  fs::path legacy = database_path.parent_path() / "registry_index.duckdb";
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;
  LV_INFO(logger(), "Removing old DuckDB index (migrated to SQLite): {}", quoted(legacy));
  fs::remove(legacy, ec);
  fs::remove(with_suffix(legacy, ".wal"), ec);
}

// The busy timeout goes first so that the journal-mode switch also waits for another
// process's lock instead of failing at once.
Result<void> configure(utils::Database& db) {
  LV_RETURN_IF_ERROR(db.set_busy_timeout(kRegistryBusyTimeout), "");
  LV_RETURN_IF_ERROR(db.exec("PRAGMA journal_mode=WAL"), "");
  LV_RETURN_IF_ERROR(db.exec("PRAGMA synchronous=NORMAL"), "");
  return {};
}

Result<utils::Database> connect(const fs::path& path) {
  LV_ASSIGN_OR_RETURN(auto db, utils::Database::open(path, kOpenFlags), "");
  LV_RETURN_IF_ERROR(configure(db), "");
  return db;
}

// The connection of a fresh file after a damaged one was moved aside.
Result<utils::Database> reconnect_after_backup(const fs::path& path, std::string_view context) {
  LV_RETURN_IF_ERROR(back_up_corrupt_index(path), std::string(context));
  LV_ASSIGN_OR_RETURN(auto db, utils::Database::open(path, kOpenFlags), std::string(context));
  LV_RETURN_IF_ERROR(configure(db), std::string(context));
  return db;
}

std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (ms >= 1000.0) return fmt::format("{:.6}s", ms / 1000.0);
  return fmt::format("{:.3}ms", ms);
}

}  // namespace

RegistryIndex::RegistryIndex(fs::path database_path, fs::path registry_folder, utils::Database db)
    : database_path_(std::move(database_path)),
      registry_folder_(std::move(registry_folder)),
      db_(std::move(db)) {
  fs::path parent = registry_folder_.parent_path();
  notes_folder_ = parent.empty() ? registry_folder_ : parent / "Notes";
}

bool is_damaged_database_error(const Error& error) {
  int code = utils::sqlite_primary_code(error);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

Result<std::shared_ptr<RegistryIndex>> open_vault_registry_index(fs::path registry_folder) {
  return open_registry_index(utils::vault_cache_dir() / "registry_index.sqlite", std::move(registry_folder));
}

Result<void> back_up_corrupt_index(const fs::path& database_path) {
  fs::path backup = database_path;
  backup.replace_extension(".sqlite.corrupt");
  fs::path wal = database_path, shm = database_path;
  wal.replace_extension(".sqlite-wal");
  shm.replace_extension(".sqlite-shm");
  fs::path backup_wal = with_suffix(backup, "-wal");
  std::error_code ec;

  // A log left from an older backup would be replayed into the newer one.
  fs::remove(backup_wal, ec);
  fs::remove(with_suffix(backup, "-shm"), ec);

  if (fs::exists(database_path, ec)) {
    fs::rename(database_path, backup, ec);
    if (ec) {
      // The file is left where it is rather than deleted: it is the only copy.
      LV_WARN(logger(), "Failed to back up corrupt index: {}", ec.message());
      return fail(Error::from_code(ec, "Failed to back up corrupt index to " + quoted(backup)));
    }
    LV_INFO(logger(), "Backed up corrupt index to {}", quoted(backup));
  }
  // The log goes with the backup, where SQLite looks for it when the backup is opened.
  // It must not stay beside the new file either way, or it would be replayed into it.
  if (fs::exists(wal, ec)) {
    fs::rename(wal, backup_wal, ec);
    if (ec) fs::remove(wal, ec);
  }
  fs::remove(shm, ec);
  return {};
}

Result<std::shared_ptr<RegistryIndex>> open_registry_index(fs::path database_path, fs::path registry_folder) {
  if (fs::path parent = database_path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error::from_code(ec, "Failed to create " + quoted(parent)));
  }
  remove_legacy_index(database_path);

  // Only damage (corrupt, not a database) moves the file aside. A busy lock, an I/O
  // error or a permission problem says nothing about the file, and while another
  // process has it open, moving it and its log away would break that process too.
  auto db = connect(database_path);  // a failed connect has closed its connection
  if (!db) {
    if (!is_damaged_database_error(db.error())) return fail(std::move(db.error()));
    LV_ERROR(logger(), "Failed to open SQLite registry index: {}. Backing up corrupt file and recreating.",
             db.error().display());
    db = reconnect_after_backup(database_path, "Failed to open SQLite registry index even after recreating");
    if (!db) return fail(std::move(db.error()));
  }

  auto index = std::make_shared<RegistryIndex>(database_path, registry_folder, std::move(*db));
  auto schema = ensure_schema(*index);
  if (schema) return index;
  if (!is_damaged_database_error(schema.error()))
    return fail(std::move(schema.error()).add_context("Failed to initialize registry index schema"));

  LV_ERROR(logger(), "Schema initialization failed: {}. Backing up corrupt file and recreating.",
           schema.error().display());
  index.reset();
  LV_ASSIGN_OR_RETURN(
      auto fresh,
      reconnect_after_backup(database_path, "Failed to open SQLite registry index after schema recovery"),
      "");
  index =
      std::make_shared<RegistryIndex>(std::move(database_path), std::move(registry_folder), std::move(fresh));
  LV_RETURN_IF_ERROR(ensure_schema(*index), "");
  return index;
}

bool needs_full_rebuild(RegistryIndex& index) {
  if (index.needs_full_rebuild_flag().load()) return true;
  auto connection = index.lock();
  auto query = connection->prepare("SELECT value FROM index_metadata WHERE key = 'schema_version'");
  if (!query) return true;
  auto step = query->step();
  if (!step || *step != utils::Statement::Step::row || query->column_type(0) != SQLITE_TEXT) return true;
  return query->column_text(0) != kRegistrySchemaVersion;
}

Result<std::int64_t> count_registry_items(RegistryIndex& index) {
  auto connection = index.lock();
  LV_ASSIGN_OR_RETURN(auto query, connection->prepare("SELECT COUNT(*) FROM registry_items"), "");
  LV_ASSIGN_OR_RETURN(auto step, query.step(), "");
  if (step != utils::Statement::Step::row)
    return fail(utils::sqlite_error(SQLITE_ERROR, "Query returned no rows"));
  return query.column_int64(0);
}

bool registry_index_is_empty(RegistryIndex& index) {
  auto count = count_registry_items(index);
  return !count || *count == 0;
}

void checkpoint_wal(utils::Database& db) {
  auto start = std::chrono::steady_clock::now();
  auto done = db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (done)
    LV_INFO(logger(), "SQLite WAL checkpoint complete in {}",
            elapsed_text(std::chrono::steady_clock::now() - start));
  else
    LV_WARN(logger(), "SQLite WAL checkpoint failed (non-fatal): {}", done.error().display());
}

bool maybe_checkpoint_wal_at(RegistryIndex& index, utils::Database& db,
                             std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(index.checkpoint_mutex_);
    // The time is taken before the checkpoint runs, so a failing one is not retried
    // on every write either.
    if (index.last_checkpoint_ && now - *index.last_checkpoint_ < kCheckpointInterval) return false;
    index.last_checkpoint_ = now;
  }
  checkpoint_wal(db);
  return true;
}

void maybe_checkpoint_wal(RegistryIndex& index, utils::Database& db) {
  (void)maybe_checkpoint_wal_at(index, db, std::chrono::steady_clock::now());
}

}  // namespace lumvale::services
