// The handle of the open registry index (registry_index.sqlite in the vault's state
// folder): one connection behind a lock, the folders the index describes, the time of
// the last WAL checkpoint and the two flags of the full rebuild.
//
// Opening puts the file in WAL mode (readers of other processes run beside one
// writer; writers wait up to five seconds for each other) and applies the schema. A
// damaged file (SQLite says corrupt or not a database) is moved aside to
// registry_index.sqlite.corrupt and an empty index is created, which asks for a full
// rebuild; any other failure, a busy lock above all, is returned and nothing is moved,
// since other processes may be using the file at that moment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core-lib/utils/sqlite.h"
#include "core/error.h"

namespace lumvale::services {

inline constexpr std::chrono::milliseconds kRegistryBusyTimeout{5000};
inline constexpr std::chrono::seconds kCheckpointInterval{30};

// The connection while its lock is held; the lock is released when this goes.
class LockedConnection {
 public:
  LockedConnection(std::mutex& mutex, utils::Database& db) : lock_(mutex), db_(&db) {}
  utils::Database& db() { return *db_; }
  utils::Database* operator->() { return db_; }

 private:
  std::unique_lock<std::mutex> lock_;
  utils::Database* db_;
};

class RegistryIndex {
 public:
  RegistryIndex(std::filesystem::path database_path, std::filesystem::path registry_folder,
                utils::Database db);
  RegistryIndex(const RegistryIndex&) = delete;
  RegistryIndex& operator=(const RegistryIndex&) = delete;

  const std::filesystem::path& database_path() const { return database_path_; }
  // The folder of the item notes, as passed to the open.
  const std::filesystem::path& registry_folder() const { return registry_folder_; }
  // The registry folder's parent joined with "Notes"; the registry folder itself when
  // it has no parent.
  const std::filesystem::path& notes_folder() const { return notes_folder_; }

  // Every operation holds this for the whole of its statements; batch writers hold it
  // for their batch. Lock order: the connection first, then the checkpoint time.
  LockedConnection lock() { return LockedConnection(mutex_, db_); }

  // True while a full rebuild of this handle runs (set by compare-and-swap, so at
  // most one at a time).
  std::atomic<bool>& full_build_running() { return full_build_running_; }
  // Set when the stored schema version is missing or differs; cleared by a
  // successful full rebuild.
  std::atomic<bool>& needs_full_rebuild_flag() { return needs_full_rebuild_; }

 private:
  friend bool maybe_checkpoint_wal_at(RegistryIndex&, utils::Database&,
                                      std::chrono::steady_clock::time_point);

  std::filesystem::path database_path_;
  std::filesystem::path registry_folder_;
  std::filesystem::path notes_folder_;
  std::mutex mutex_;
  utils::Database db_;
  std::mutex checkpoint_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_checkpoint_;
  std::atomic<bool> full_build_running_{false};
  std::atomic<bool> needs_full_rebuild_{false};
};

// Opens (creating the folder and the file when missing) and applies the schema.
Result<std::shared_ptr<RegistryIndex>> open_registry_index(std::filesystem::path database_path,
                                                           std::filesystem::path registry_folder);

// The vault's index: "registry_index.sqlite" in the vault's state folder, describing
// `registry_folder`.
Result<std::shared_ptr<RegistryIndex>> open_vault_registry_index(std::filesystem::path registry_folder);

// Moves the database aside to "<name>.sqlite.corrupt" (replacing an older backup) and
// removes its -wal and -shm companions. When the file cannot be moved the error is
// returned and the file is left in place: it is never deleted.
Result<void> back_up_corrupt_index(const std::filesystem::path& database_path);

// Whether an error means the file is damaged (corrupt or not a database), as opposed
// to a passing condition (busy, locked, I/O, full disk, permissions).
bool is_damaged_database_error(const Error& error);

// True when the flag is set, or the stored schema version is not exactly "20", or it
// cannot be read.
bool needs_full_rebuild(RegistryIndex& index);
// True when registry_items has no rows or cannot be counted.
bool registry_index_is_empty(RegistryIndex& index);
Result<std::int64_t> count_registry_items(RegistryIndex& index);

// "PRAGMA wal_checkpoint(TRUNCATE)"; a failure is logged and otherwise ignored. The
// caller holds the connection lock.
void checkpoint_wal(utils::Database& db);
// The throttled form for single-row writers (at most one per 30 seconds; the first
// after open runs at once). The caller holds the connection lock.
void maybe_checkpoint_wal(RegistryIndex& index, utils::Database& db);
// The same at a given monotonic time; true when it ran a checkpoint.
bool maybe_checkpoint_wal_at(RegistryIndex& index, utils::Database& db,
                             std::chrono::steady_clock::time_point now);

}  // namespace lumvale::services
