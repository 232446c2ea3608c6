#include "core-lib/services/registry_index.h"
#include "core-lib/services/testing/registry_test.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_schema.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using utils::Database;

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class RegistryIndexTest : public RegistryEnvTest {
 protected:
  fs::path backup_path() const { return dir_ / "state/registry_index.sqlite.corrupt"; }

  std::shared_ptr<RegistryIndex> open() {
    auto index = open_registry_index(db_path(), dir_ / "vault/Registry");
    EXPECT_TRUE(index) << index.error().display();
    return index ? *index : nullptr;
  }

  // A good index with `rows` rows, as a completed full rebuild leaves it, closed again.
  void make_index(int rows) {
    auto index = open();
    ASSERT_TRUE(index);
    auto connection = index->lock();
    auto insert = connection->prepare(
        "INSERT INTO registry_items (file_path, item_type, caption) VALUES (?1, 'photo', ?2)");
    ASSERT_TRUE(insert);
    for (int i = 0; i < rows; ++i) {
      insert->reset();
      ASSERT_TRUE(insert->bind_text(1, "/vault/Registry/item-" + std::to_string(i) + ".md"));
      ASSERT_TRUE(insert->bind_text(2, std::string(200, static_cast<char>('a' + i % 26))));
      ASSERT_TRUE(insert->run());
    }
  }

};

TEST_F(RegistryIndexTest, a_new_index_is_created_with_its_folder_and_asks_for_a_full_rebuild) {
  auto index = open();
  ASSERT_TRUE(index);
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_TRUE(needs_full_rebuild(*index));
  EXPECT_TRUE(registry_index_is_empty(*index));
  EXPECT_EQ(*count_registry_items(*index), 0);
  EXPECT_EQ(index->notes_folder(), dir_ / "vault/Notes");
  EXPECT_FALSE(index->full_build_running().load());

  auto connection = index->lock();
  auto mode = connection->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_EQ(*mode->step(), utils::Statement::Step::row);
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_F(RegistryIndexTest, reopening_a_good_index_keeps_its_rows_and_needs_no_rebuild) {
  make_index(3);
  auto index = open();
  ASSERT_TRUE(index);
  EXPECT_EQ(*count_registry_items(*index), 3);
  EXPECT_FALSE(registry_index_is_empty(*index));
  EXPECT_FALSE(needs_full_rebuild(*index)) << "version 20 is stored and the flag starts false";
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(RegistryIndexTest, a_missing_items_table_counts_as_empty_and_fails_the_count) {
  auto index = open();
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->lock()->exec("DROP TABLE registry_items"));
  EXPECT_TRUE(registry_index_is_empty(*index));
  EXPECT_FALSE(count_registry_items(*index));
}

TEST_F(RegistryIndexTest, removes_a_legacy_index_but_not_a_lone_legacy_log) {
  dir_.write("state/registry_index.duckdb", "old");
  dir_.write("state/registry_index.duckdb.wal", "old");
  ASSERT_TRUE(open());
  EXPECT_FALSE(fs::exists(dir_ / "state/registry_index.duckdb"));
  EXPECT_FALSE(fs::exists(dir_ / "state/registry_index.duckdb.wal"));

  dir_.write("state/registry_index.duckdb.wal", "old");
  ASSERT_TRUE(open());
  EXPECT_TRUE(fs::exists(dir_ / "state/registry_index.duckdb.wal"));
}

// Each kind of damage ends with the damaged file moved aside whole (replacing an older
// backup) and a fresh, empty index that asks for a full rebuild.
TEST_F(RegistryIndexTest, a_damaged_file_is_moved_aside_and_a_fresh_index_opens) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& db);
  };
  const Case cases[] = {
      {"random bytes",
       [](const fs::path& db) {
         std::string noise(16384, '\0');
         unsigned state = 12345;
         for (auto& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
         write_bytes(db, noise);
       }},
      {"truncated", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }},
      {"damaged page",
       [](const fs::path& db) {
         // The root page of registry_items, overwritten with garbage.
         std::int64_t root = 0;
         {
           auto conn = Database::open(db, SQLITE_OPEN_READONLY);
           auto q = conn->prepare("SELECT rootpage FROM sqlite_master WHERE name = 'registry_items'");
           ASSERT_EQ(*q->step(), utils::Statement::Step::row);
           root = q->column_int64(0);
         }
         std::string bytes = read_file(db);
         std::fill_n(bytes.begin() + (root - 1) * 4096, 4096, '\xa5');
         write_bytes(db, bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "state");
    make_index(400);
    ASSERT_FALSE(fs::exists(fs::path(db_path()) += "-wal")) << "closing checkpoints the log into the file";
    c.damage(db_path());
    const std::string damaged = read_file(db_path());
    dir_.write("state/registry_index.sqlite.corrupt", "an older backup");
    dir_.write("state/registry_index.sqlite.corrupt-wal", "an older backup's log");

    auto index = open();
    ASSERT_TRUE(index);
    EXPECT_TRUE(needs_full_rebuild(*index));
    EXPECT_TRUE(registry_index_is_empty(*index));
    EXPECT_EQ(read_file(backup_path()), damaged);
    EXPECT_FALSE(fs::exists(dir_ / "state/registry_index.sqlite.corrupt-wal"));
  }
}

// Another process holding the write lock: the open waits for it, and when it is not
// released in time reports SQLITE_BUSY. The file is never taken for damaged.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& db) {
    EXPECT_EQ(::pipe(locked_), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(locked_[0]);
      ::close(release_[1]);
      sqlite3* conn = nullptr;
      bool ok = sqlite3_open(db.c_str(), &conn) == SQLITE_OK &&
                sqlite3_exec(conn,
                             "BEGIN EXCLUSIVE; INSERT INTO registry_items (file_path, item_type) "
                             "VALUES ('held', 'photo')",
                             nullptr, nullptr, nullptr) == SQLITE_OK;
      char byte = ok ? '1' : '0';
      (void)!::write(locked_[1], &byte, 1);
      (void)!::read(release_[0], &byte, 1);  // until the parent writes or goes away
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(conn);
      ::_exit(0);
    }
    ::close(locked_[1]);
    ::close(release_[0]);
    char byte = '0';
    locked_ok_ = ::read(locked_[0], &byte, 1) == 1 && byte == '1';
  }
  ~LockHolder() {
    release();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(locked_[0]);
  }
  bool locked() const { return locked_ok_; }
  void release() {
    if (release_[1] >= 0) ::close(std::exchange(release_[1], -1));
  }

 private:
  int locked_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ok_ = false;
};

TEST_F(RegistryIndexTest, a_write_lock_held_by_another_process_is_reported_busy_and_nothing_is_moved) {
  make_index(3);
  LockHolder holder(db_path());
  ASSERT_TRUE(holder.locked());

  auto index = open_registry_index(db_path(), dir_ / "vault/Registry");
  ASSERT_FALSE(index);
  EXPECT_EQ(utils::sqlite_primary_code(index.error()), SQLITE_BUSY) << index.error().display();
  EXPECT_FALSE(fs::exists(backup_path()));
  EXPECT_TRUE(fs::exists(fs::path(db_path()) += "-wal")) << "the holder's log must stay in place";

  holder.release();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*count_registry_items(*reopened), 3);
}

TEST_F(RegistryIndexTest, a_write_lock_released_within_the_busy_timeout_is_waited_out) {
  make_index(3);
  LockHolder holder(db_path());
  ASSERT_TRUE(holder.locked());
  std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.release();
  });
  auto index = open();
  ASSERT_TRUE(index);
  EXPECT_EQ(*count_registry_items(*index), 3);
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(RegistryIndexTest, single_row_checkpoints_run_at_most_once_every_30_seconds) {
  auto index = open();
  ASSERT_TRUE(index);
  auto connection = index->lock();
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::seconds;
  struct Case {
    seconds at;
    bool runs;
  };
  const Case cases[] = {{seconds(0), true},  {seconds(10), false}, {seconds(29), false},
                        {seconds(31), true}, {seconds(40), false}, {seconds(61), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(maybe_checkpoint_wal_at(*index, connection.db(), t0 + c.at), c.runs);
  }
}

TEST_F(RegistryIndexTest, a_truncate_checkpoint_empties_the_log) {
  make_index(0);
  auto index = open();
  ASSERT_TRUE(index);
  auto connection = index->lock();
  ASSERT_TRUE(connection->exec("INSERT INTO registry_items (file_path, item_type) VALUES ('a', 'photo')"));
  const fs::path wal = fs::path(db_path()) += "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  checkpoint_wal(connection.db());
  EXPECT_EQ(fs::file_size(wal), 0u);
}

}  // namespace
}  // namespace lumvale::services
