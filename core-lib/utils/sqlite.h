// A small RAII layer over the SQLite C API: a connection (`Database`), a prepared
// statement (`Statement`) and a write transaction (`Transaction`). Every failure is an
// Error whose code() carries SQLite's extended result code in `sqlite_category()`, so a
// caller can tell a busy database (wait and retry later) from a damaged one (recover).
//
// None of these types is safe for concurrent use; the owner of a connection serialises
// its use. A Statement or Transaction must not outlive the Database it came from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumvale::utils {

// The error category of SQLite result codes; values are extended result codes.
const std::error_category& sqlite_category();

// An Error with `message` and the SQLite result code `code`.
Error sqlite_error(int code, std::string message);

// The extended SQLite result code an error carries, or 0 when it carries none.
int sqlite_extended_code(const Error& error);
// The primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...), or 0 when there is none.
int sqlite_primary_code(const Error& error);

class Statement;

class Database {
 public:
  // Opens a connection with sqlite3_open_v2 `flags` (SQLITE_OPEN_READWRITE | ...).
  // SQLite opens lazily: a file that is not a database is noticed by the first
  // statement that reads it, not here. With SQLITE_OPEN_CREATE the file (and any
  // -wal, -shm or -journal beside it) is made owner-only (0600) first when it is this
  // user's, so SQLite's logs, which take the main file's mode, are private too.
  static Result<Database> open(const std::filesystem::path& path, int flags);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements separated by ';', without parameters, stopping at the
  // first that fails. Rows they return are dropped.
  Result<void> exec(std::string_view sql);

  // Prepares exactly one statement; text after it other than ';' and white space is
  // an error rather than silently ignored.
  Result<Statement> prepare(std::string_view sql);

  // How long a statement waits for another connection's lock before it fails with
  // SQLITE_BUSY.
  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // The connection's most recent error, with its extended result code.
  Error last_error() const;

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  sqlite3* native() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  enum class Step { row, done };

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Texts and blobs are copied.
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_null(int index);
  Result<void> bind_blob(int index, std::span<const std::byte> value);
  // By name, with its prefix (":name", "@name", "$name" or "?1"); an unknown name is
  // an error.
  Result<void> bind_text(std::string_view name, std::string_view value);
  Result<void> bind_int64(std::string_view name, std::int64_t value);
  Result<void> bind_double(std::string_view name, double value);
  Result<void> bind_null(std::string_view name);
  Result<void> bind_blob(std::string_view name, std::span<const std::byte> value);

  // Advances to the next row, or reports that the statement has finished.
  Result<Step> step();
  // Steps until the statement has finished, dropping rows.
  Result<void> run();
  // Makes the statement ready to run again; its bindings stay.
  void reset();
  void clear_bindings();

  // Column reads of the current row; columns are numbered from 0. A text or blob
  // view is valid until the next step, reset or destruction.
  int column_count() const;
  std::string_view column_name(int column) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  bool column_is_null(int column) const;
  // Numbers are converted to their text; NULL gives empty text.
  std::string_view column_text(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::span<const std::byte> column_blob(int column) const;

  sqlite3_stmt* native() const { return stmt_; }

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Result<void> check_bind(int rc, int index);
  Result<int> parameter_index(std::string_view name) const;
  sqlite3_stmt* stmt_ = nullptr;
};

// A write transaction started with BEGIN IMMEDIATE (so a lock conflict shows at the
// start, not at the first write); rolled back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  // Rolls back now; the destructor then does nothing.
  Result<void> rollback();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_ = nullptr;  // null once finished
};

}  // namespace lumvale::utils
