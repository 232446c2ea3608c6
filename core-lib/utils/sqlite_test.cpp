#include "core-lib/utils/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"

namespace lumvale::utils {
namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

class SqliteTest : public ::testing::Test {
 protected:
  Database open_db() {
    auto db = Database::open(dir_ / "test.sqlite", kFlags);
    EXPECT_TRUE(db) << db.error().display();
    return std::move(*db);
  }

  std::int64_t count(Database& db, std::string_view table) {
    auto query = db.prepare("SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(query);
    EXPECT_EQ(*query->step(), Statement::Step::row);
    return query->column_int64(0);
  }

  testing::TempDir dir_;
};

TEST_F(SqliteTest, binds_by_index_and_name_and_reads_each_type_back) {
  Database db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
  const std::vector<std::byte> bytes = {std::byte{0}, std::byte{0xff}, std::byte{7}};

  struct Case {
    const char* name;
    std::function<Result<void>(Statement&, bool by_name)> bind;
    int type;
    std::function<void(const Statement&)> check;
  };
  const Case cases[] = {
      {"text with a NUL",
       [](Statement& s, bool n) {
         return n ? s.bind_text(":v", std::string_view("a\0b", 3))
                  : s.bind_text(1, std::string_view("a\0b", 3));
       },
       SQLITE_TEXT, [](const Statement& s) { EXPECT_EQ(s.column_text(0), std::string_view("a\0b", 3)); }},
      {"int64",
       [](Statement& s, bool n) { return n ? s.bind_int64(":v", INT64_MIN) : s.bind_int64(1, INT64_MIN); },
       SQLITE_INTEGER, [](const Statement& s) { EXPECT_EQ(s.column_int64(0), INT64_MIN); }},
      {"double", [](Statement& s, bool n) { return n ? s.bind_double(":v", 2.5) : s.bind_double(1, 2.5); },
       SQLITE_FLOAT, [](const Statement& s) { EXPECT_EQ(s.column_double(0), 2.5); }},
      {"null", [](Statement& s, bool n) { return n ? s.bind_null(":v") : s.bind_null(1); }, SQLITE_NULL,
       [](const Statement& s) { EXPECT_TRUE(s.column_is_null(0)); }},
      {"blob", [&](Statement& s, bool n) { return n ? s.bind_blob(":v", bytes) : s.bind_blob(1, bytes); },
       SQLITE_BLOB,
       [&](const Statement& s) {
         auto b = s.column_blob(0);
         EXPECT_EQ(std::vector<std::byte>(b.begin(), b.end()), bytes);
       }},
      // An empty blob is a blob, not NULL.
      {"empty blob", [](Statement& s, bool n) { return n ? s.bind_blob(":v", {}) : s.bind_blob(1, {}); },
       SQLITE_BLOB, [](const Statement& s) { EXPECT_TRUE(s.column_blob(0).empty()); }},
  };
  for (const auto& c : cases) {
    for (bool by_name : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_name ? " by name" : " by index"));
      ASSERT_TRUE(db.exec("DELETE FROM t"));
      auto insert = db.prepare("INSERT INTO t (v) VALUES (:v)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(c.bind(*insert, by_name));
      ASSERT_TRUE(insert->run());
      auto select = db.prepare("SELECT v FROM t");
      ASSERT_TRUE(select);
      ASSERT_EQ(*select->step(), Statement::Step::row);
      EXPECT_EQ(select->column_type(0), c.type);
      c.check(*select);
      EXPECT_EQ(*select->step(), Statement::Step::done);
    }
  }
}

TEST_F(SqliteTest, reset_runs_a_statement_again_with_new_bindings) {
  Database db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  auto insert = db.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert);
  for (int i = 0; i < 3; ++i) {
    insert->reset();
    ASSERT_TRUE(insert->bind_int64(1, i));
    ASSERT_TRUE(insert->run());
  }
  EXPECT_EQ(count(db, "t"), 3);
  EXPECT_EQ(db.last_insert_rowid(), 3);
}

TEST_F(SqliteTest, reports_misuse_and_sql_errors_with_their_codes) {
  Database db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
  struct Case {
    const char* name;
    Error error;
    int code;
  };
  auto two = db.prepare("SELECT 1; SELECT 2");
  auto empty = db.prepare("  ");
  auto syntax = db.prepare("SELEC 1");
  auto unknown = db.prepare("INSERT INTO t VALUES (:v)");
  ASSERT_TRUE(unknown);
  auto unknown_bind = unknown->bind_text(":nope", "x");
  auto range_bind = unknown->bind_text(2, "x");
  ASSERT_FALSE(two || empty || syntax || unknown_bind || range_bind);
  const Case cases[] = {
      {"two statements", two.error(), SQLITE_MISUSE},
      {"empty", empty.error(), SQLITE_MISUSE},
      {"syntax", syntax.error(), SQLITE_ERROR},
      {"unknown name", unknown_bind.error(), SQLITE_RANGE},
      {"index out of range", range_bind.error(), SQLITE_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqlite_primary_code(c.error), c.code) << c.error.display();
  }
  EXPECT_EQ(sqlite_primary_code(Error("plain")), 0);
}

TEST_F(SqliteTest, exec_runs_a_batch_and_stops_at_the_first_failure) {
  Database db = open_db();
  auto done = db.exec(
      "CREATE TABLE a (v); INSERT INTO a VALUES (1); INSERT INTO missing VALUES (1); "
      "CREATE TABLE b (v);");
  ASSERT_FALSE(done);
  EXPECT_EQ(sqlite_primary_code(done.error()), SQLITE_ERROR);
  EXPECT_EQ(count(db, "a"), 1);
  EXPECT_FALSE(db.prepare("SELECT * FROM b"));
}

TEST_F(SqliteTest, a_file_that_is_not_a_database_fails_at_the_first_read_as_notadb) {
  std::string noise(8192, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) & 0xff);
  dir_.write("test.sqlite", noise);
  auto db = Database::open(dir_ / "test.sqlite", kFlags);
  ASSERT_TRUE(db) << "SQLite opens lazily";
  auto read = db->exec("SELECT * FROM sqlite_master");
  ASSERT_FALSE(read);
  EXPECT_EQ(sqlite_primary_code(read.error()), SQLITE_NOTADB);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(SqliteTest, a_database_it_may_create_is_private_with_its_logs) {
  const mode_t old_umask = ::umask(022);
  const auto db_path = dir_ / "index.sqlite";
  const std::string wal = db_path.string() + "-wal", shm = db_path.string() + "-shm";
  {
    auto db = Database::open(db_path, kFlags);
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v); INSERT INTO t VALUES ('transcript')"));
    // SQLite makes the logs with the main file's mode.
    for (const std::string& file : {db_path.string(), wal, shm}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(mode_of(file), 0600u);
    }
  }

  // A file of an older version, open to others, with its logs left by a crash.
  for (const char* name : {"old.sqlite", "old.sqlite-wal", "old.sqlite-shm"}) {
    dir_.write(name, "");
    ASSERT_EQ(::chmod((dir_ / name).c_str(), 0644), 0);
  }
  auto old = Database::open(dir_ / "old.sqlite", kFlags);
  ASSERT_TRUE(old) << old.error().display();
  for (const char* name : {"old.sqlite", "old.sqlite-wal", "old.sqlite-shm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(dir_ / name), 0600u);
  }

  // Read-only opens change nothing.
  dir_.write("other.sqlite", "");
  ASSERT_EQ(::chmod((dir_ / "other.sqlite").c_str(), 0644), 0);
  ASSERT_TRUE(Database::open(dir_ / "other.sqlite", SQLITE_OPEN_READONLY));
  EXPECT_EQ(mode_of(dir_ / "other.sqlite"), 0644u);
  ::umask(old_umask);
}

TEST_F(SqliteTest, a_second_writer_gets_busy_and_not_a_damage_code) {
  Database first = open_db();
  Database second = open_db();
  ASSERT_TRUE(first.exec("CREATE TABLE t (v)"));
  ASSERT_TRUE(first.exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(second.set_busy_timeout(std::chrono::milliseconds(0)));
  auto tx = Transaction::begin(second);
  ASSERT_FALSE(tx);
  EXPECT_EQ(sqlite_primary_code(tx.error()), SQLITE_BUSY);
  EXPECT_EQ(tx.error().outer(), "Failed to begin transaction");
  ASSERT_TRUE(first.exec("COMMIT"));
}

TEST_F(SqliteTest, a_transaction_rolls_back_unless_committed) {
  Database db = open_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count(db, "t"), 0);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(db, "t"), 1);
  // A rolled-back transaction leaves the connection free for the next one.
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_TRUE(Transaction::begin(db));
}

}  // namespace
}  // namespace lumvale::utils
