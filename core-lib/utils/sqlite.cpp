#include "core-lib/utils/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <utility>

namespace lumvale::utils {

namespace {

class SqliteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

Error error_of(sqlite3* db, int rc) {
  if (!db) return sqlite_error(rc, sqlite3_errstr(rc));
  int code = sqlite3_extended_errcode(db);
  // The connection's stored code can lag behind for some paths (e.g. a failed bind);
  // the returned code is then the one to keep.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  return sqlite_error(code, sqlite3_errmsg(db));
}

bool only_separators(std::string_view rest) {
  for (char c : rest)
    if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

int checked_length(std::size_t size) { return size > INT_MAX ? -1 : static_cast<int>(size); }

// Takes group and other rights away from a file of ours; others' files are left alone.
void make_owner_only(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 07700);
}

// A database this program may create holds the person's data (the index keeps
// transcripts), so it is made owner-only before SQLite opens it: SQLite gives its -wal,
// -shm and journal files the main file's mode. A file of an older version with wider
// rights, and its logs, are tightened the same way. Failures are left to SQLite to
// report when it opens the file.
void prepare_private_database_file(const std::filesystem::path& path, int flags) {
  if (!(flags & SQLITE_OPEN_CREATE) || (flags & SQLITE_OPEN_MEMORY)) return;
  const std::string& name = path.native();
  if (name.empty() || name == ":memory:" || ((flags & SQLITE_OPEN_URI) && name.starts_with("file:"))) return;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  make_owner_only(fd);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const int log = ::open((name + suffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (log < 0) continue;
    make_owner_only(log);
    ::close(log);
  }
}

}  // namespace

const std::error_category& sqlite_category() {
  static const SqliteCategory category;
  return category;
}

Error sqlite_error(int code, std::string message) {
  return Error(std::move(message), std::error_code(code, sqlite_category()));
}

int sqlite_extended_code(const Error& error) {
  return error.code().category() == sqlite_category() ? error.code().value() : 0;
}

int sqlite_primary_code(const Error& error) { return sqlite_extended_code(error) & 0xff; }

// --- Database ---

Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  prepare_private_database_file(path, flags);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  // close_v2 defers the close while statements are alive instead of failing.
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Database::exec(std::string_view sql) {
  LV_ASSERT(db_, "exec on a closed database");
  while (!sql.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int len = checked_length(sql.size());
    if (len < 0) return fail(sqlite_error(SQLITE_TOOBIG, "statement too long"));
    int rc = sqlite3_prepare_v2(db_, sql.data(), len, &stmt, &tail);
    if (rc != SQLITE_OK) return fail(error_of(db_, rc));
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (!stmt) continue;  // white space or a comment
    Statement statement(stmt);
    LV_RETURN_IF_ERROR(statement.run(), "");
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  LV_ASSERT(db_, "prepare on a closed database");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int len = checked_length(sql.size());
  if (len < 0) return fail(sqlite_error(SQLITE_TOOBIG, "statement too long"));
  int rc = sqlite3_prepare_v2(db_, sql.data(), len, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  Statement statement(stmt);
  if (!stmt) return fail(sqlite_error(SQLITE_MISUSE, "empty statement"));
  if (!only_separators(sql.substr(static_cast<std::size_t>(tail - sql.data()))))
    return fail(sqlite_error(SQLITE_MISUSE, "more than one statement"));
  return statement;
}

Result<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  auto ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Error Database::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// --- Statement ---

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check_bind(int rc, int index) {
  if (rc == SQLITE_OK) return {};
  Error error = error_of(sqlite3_db_handle(stmt_), rc);
  return fail(std::move(error).add_context("Failed to bind parameter " + std::to_string(index)));
}

Result<int> Statement::parameter_index(std::string_view name) const {
  int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0) return fail(sqlite_error(SQLITE_RANGE, "no parameter named " + std::string(name)));
  return index;
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  int len = checked_length(value.size());
  if (len < 0) return fail(sqlite_error(SQLITE_TOOBIG, "text too long"));
  // An empty view may have no data pointer, which SQLite would store as NULL: an empty
  // text must stay an empty text.
  const char* data = value.data() ? value.data() : "";
  return check_bind(sqlite3_bind_text(stmt_, index, data, len, SQLITE_TRANSIENT), index);
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), index);
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value), index);
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index), index); }

Result<void> Statement::bind_blob(int index, std::span<const std::byte> value) {
  int len = checked_length(value.size());
  if (len < 0) return fail(sqlite_error(SQLITE_TOOBIG, "blob too long"));
  // A zero-length blob must not be bound from a null pointer: SQLite would store NULL.
  static const std::byte empty{};
  const void* data = value.empty() ? &empty : value.data();
  return check_bind(sqlite3_bind_blob(stmt_, index, data, len, SQLITE_TRANSIENT), index);
}

Result<void> Statement::bind_text(std::string_view name, std::string_view value) {
  LV_ASSIGN_OR_RETURN(int index, parameter_index(name), "");
  return bind_text(index, value);
}

Result<void> Statement::bind_int64(std::string_view name, std::int64_t value) {
  LV_ASSIGN_OR_RETURN(int index, parameter_index(name), "");
  return bind_int64(index, value);
}

Result<void> Statement::bind_double(std::string_view name, double value) {
  LV_ASSIGN_OR_RETURN(int index, parameter_index(name), "");
  return bind_double(index, value);
}

Result<void> Statement::bind_null(std::string_view name) {
  LV_ASSIGN_OR_RETURN(int index, parameter_index(name), "");
  return bind_null(index);
}

Result<void> Statement::bind_blob(std::string_view name, std::span<const std::byte> value) {
  LV_ASSIGN_OR_RETURN(int index, parameter_index(name), "");
  return bind_blob(index, value);
}

Result<Statement::Step> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::row;
  if (rc == SQLITE_DONE) return Step::done;
  return fail(error_of(sqlite3_db_handle(stmt_), rc));
}

Result<void> Statement::run() {
  for (;;) {
    LV_ASSIGN_OR_RETURN(Step step_result, step(), "");
    if (step_result == Step::done) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

bool Statement::column_is_null(int column) const { return column_type(column) == SQLITE_NULL; }

std::string_view Statement::column_text(int column) const {
  // text before bytes: the length must be that of the converted value.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::span<const std::byte> Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!data) return {};
  return {static_cast<const std::byte*>(data), static_cast<std::size_t>(size)};
}

// --- Transaction ---

Result<Transaction> Transaction::begin(Database& db) {
  LV_RETURN_IF_ERROR(db.exec("BEGIN IMMEDIATE"), "Failed to begin transaction");
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  LV_ASSERT(db_, "commit of a finished transaction");
  // On a failed COMMIT (e.g. busy) the transaction is still open; the destructor
  // then rolls it back unless the caller retries.
  LV_RETURN_IF_ERROR(db_->exec("COMMIT"), "Failed to commit transaction");
  db_ = nullptr;
  return {};
}

Result<void> Transaction::rollback() {
  LV_ASSERT(db_, "rollback of a finished transaction");
  Database* db = std::exchange(db_, nullptr);
  LV_RETURN_IF_ERROR(db->exec("ROLLBACK"), "Failed to roll back transaction");
  return {};
}

}  // namespace lumvale::utils
